# Unity builds of our own libraries and programs: the files of a target compiled a few at a time
# as one translation unit, so that the headers they share (the standard library's, cpp-httplib's,
# our own) are parsed and their templates instantiated once per batch rather than once per file.
# Only targets of more than one file. The test programs (tests/CMakeLists.txt) batch fewer files:
# each of theirs costs more, and a build ends sooner when its last units are short enough for both
# cores to stay busy. Third-party and C sources are left alone. The batch files CMake writes name
# the sources by their absolute paths; the compiler cache still finds them from a clone in another
# folder through its preprocessor mode, which rewrites those paths relative to the clone.
# Included after target_kinds.cmake.

option(QUORVANE_UNITY "Compile our libraries' files in batches (unity build)" ON)
set(QUORVANE_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
set(QUORVANE_UNITY_TEST_BATCH 4 CACHE STRING "Test files per unity batch")
if(NOT QUORVANE_UNITY)
  return()
endif()
# The build values stay a member of their own in libquorvane_base.a: the trial programs bring
# their own and rely on the linker never pulling in the default one (launcher/shell).
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/build_config.cpp TARGET_DIRECTORY quorvane_base
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
foreach(target IN LISTS QUORVANE_TARGETS_code QUORVANE_TARGETS_tests)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  get_target_property(type ${target} TYPE)
  if(target IN_LIST QUORVANE_TARGETS_tests AND type STREQUAL EXECUTABLE)
    set(batch ${QUORVANE_UNITY_TEST_BATCH})
  else()
    set(batch ${QUORVANE_UNITY_BATCH})
  endif()
  if(count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endforeach()
