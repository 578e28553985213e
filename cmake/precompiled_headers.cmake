# Precompiled headers. nlohmann/json (through base/json.h) and GoogleTest are parsed by nearly every
# translation unit, and parsing them takes longer than compiling most of our own files. Each build
# parses them once into a precompiled header, which every program and library reuses: one for the
# launcher's code (JSON and the standard library), one for the tests (that, GoogleTest and
# GoogleMock).
#
# Included last from the top-level CMakeLists.txt, when every target exists. A target whose
# compiler flags differ from the header's in a way the compiler checks is warned about
# (-Winvalid-pch) and parses the headers itself, as it would without one.

option(QUORVANE_PCH "Precompile the headers that nearly every file includes" ON)
if(NOT QUORVANE_PCH)
  return()
endif()

set(quorvane_pch_code <algorithm> <functional> <map> <memory> <optional> <string> <string_view> <vector>
                      <nlohmann/json.hpp>)
# mingw's build of GoogleTest comes from its sources, without GoogleMock (tests/windows).
if(WIN32)
  set(quorvane_pch_tests ${quorvane_pch_code} <gtest/gtest.h>)
else()
  set(quorvane_pch_tests ${quorvane_pch_code} <gmock/gmock.h> <gtest/gtest.h>)
endif()

# quorvane_pch_owner(NAME HEADERS...): an empty library that builds the header NAME, linked to what
# the headers need.
function(quorvane_pch_owner name)
  add_library(${name} STATIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch_owner.cpp)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${QUORVANE_PCH_LINKS})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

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

# quorvane_pch_kind(TARGET OUT): "tests" for a target that links GoogleTest, "code" for another C++
# program or static library of ours, empty for the rest: third-party sources, C, loadable modules
# (their position-independent code does not fit a header compiled without it) and what compiles
# with GLib's flags (its -pthread defines _REENTRANT, which the compiler then refuses the header for).
function(quorvane_pch_kind target out)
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
  if(links MATCHES "PkgConfig::(SECRET|GTK3|WEBKIT)")
    return()
  endif()
  if(links MATCHES "(^|;)(test_support[^;]*|GTest::[^;]*|gtest[^;]*)(;|$)")
    set(${out} tests PARENT_SCOPE)
  else()
    set(${out} code PARENT_SCOPE)
  endif()
endfunction()

quorvane_pch_owner(quorvane_pch_code ${quorvane_pch_code})
# The tests' header is built with GoogleTest's own definitions (GTEST_HAS_PTHREAD), as the tests are.
if(NOT QUORVANE_TESTS)
  set(quorvane_pch_tests)
elseif(WIN32)
  set(QUORVANE_PCH_LINKS GTest::gtest)
else()
  find_package(GTest REQUIRED)
  set(QUORVANE_PCH_LINKS GTest::gtest GTest::gmock)
endif()
if(quorvane_pch_tests)
  quorvane_pch_owner(quorvane_pch_tests ${quorvane_pch_tests})
endif()
quorvane_targets(${CMAKE_SOURCE_DIR} quorvane_all_targets)
foreach(target IN LISTS quorvane_all_targets)
  if(target MATCHES "^quorvane_pch_")
    continue()
  endif()
  quorvane_pch_kind(${target} kind)
  if(kind)
    target_precompile_headers(${target} REUSE_FROM quorvane_pch_${kind})
  endif()
endforeach()
