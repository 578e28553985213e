# Our programs and static libraries by kind, for the settings given to all of one kind at once
# (precompiled_headers.cmake, test_optimization.cmake). Included after every target is made.

# quorvane_targets(DIR OUT): every target made in DIR and the folders below it.
function(quorvane_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quorvane_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quorvane_target_kind(TARGET OUT): "tests" for a target that links GoogleTest, "code" for another
# C++ program or static library of ours, empty for the rest: third-party sources, C, and loadable
# modules (position-independent code, which a precompiled header made without it does not fit).
function(quorvane_target_kind target out)
  set(${out} "" PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR pic OR NOT dir MATCHES "^${CMAKE_SOURCE_DIR}(/|$)")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(NOT sources MATCHES "\\.cpp(;|$)")
    return()
  endif()
  get_target_property(links ${target} LINK_LIBRARIES)
  if(links MATCHES "(^|;)(test_support[^;]*|GTest::[^;]*|gtest[^;]*)(;|$)")
    set(${out} tests PARENT_SCOPE)
  else()
    set(${out} code PARENT_SCOPE)
  endif()
endfunction()

# QUORVANE_TARGETS_code and QUORVANE_TARGETS_tests: the targets of each kind.
quorvane_targets(${CMAKE_SOURCE_DIR} quorvane_all_targets)
set(QUORVANE_TARGETS_code)
set(QUORVANE_TARGETS_tests)
foreach(target IN LISTS quorvane_all_targets)
  quorvane_target_kind(${target} kind)
  if(kind)
    list(APPEND QUORVANE_TARGETS_${kind} ${target})
  endif()
endforeach()
