# Precompiled headers. nlohmann/json (through base/json.h) and GoogleTest are parsed by nearly every
# translation unit, and parsing them takes longer than compiling most of our own files. Each build
# parses them once into a precompiled header, which every program and library reuses: one for the
# launcher's code (JSON and the standard library), one for the tests (that, GoogleTest and
# GoogleMock).
#
# Included after target_kinds.cmake and test_optimization.cmake. A target whose compiler flags
# differ from the header's in a way the compiler checks is warned about (-Winvalid-pch) and parses
# the headers itself, as it would without one; what compiles with GLib's flags is left out for that
# reason (its -pthread defines _REENTRANT, for which the compiler refuses the header), and so are
# the tests' files that keep the build's optimization (test_optimization.cmake).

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
  # The header is compiled as the tests are (__OPTIMIZE__ must match).
  quorvane_test_optimization(quorvane_pch_tests)
endif()
set(quorvane_pch_refused)
foreach(target IN LISTS QUORVANE_TARGETS_code QUORVANE_TARGETS_tests)
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(optimized ${target} QUORVANE_KEEP_OPTIMIZATION)
  if(links MATCHES "PkgConfig::(SECRET|GTK3|WEBKIT)" OR optimized)
    list(APPEND quorvane_pch_refused ${target})
  endif()
endforeach()
foreach(kind code tests)
  if(TARGET quorvane_pch_${kind})
    foreach(target IN LISTS QUORVANE_TARGETS_${kind})
      if(NOT target MATCHES "^quorvane_pch_" AND NOT target IN_LIST quorvane_pch_refused)
        target_precompile_headers(${target} REUSE_FROM quorvane_pch_${kind})
      endif()
    endforeach()
  endif()
endforeach()
