# The tests' own files (the test programs and their helpers in tests/support) compile without
# optimization, in every build: the code under test keeps the build's flags, while the tests'
# assertions and tables, most of a test file's compile time when optimized (a third of it at -O0 in
# the sanitizer builds, where clang's -O1 runs its instrumented passes over GoogleTest's
# templates), run as well unoptimized and step better in a debugger. They carry line tables only
# (-g1): a backtrace and a debugger's steps through a test need no more, and full debug
# information of GoogleTest's templates costs a fifth of a test file's compile time. The mingw
# build keeps its flags: unoptimized, its files define std::type_info's operator== out of line,
# which the static libstdc++ defines as well. Included after target_kinds.cmake.
#
# A test program whose speed is its subject links the engine's own optimized copies of the inline
# code it shares (the JSON decoder, std::string): the linker keeps the first copy it meets, the
# test file's, so such a program and the helpers it links compile as the engine does (the target
# property QUORVANE_KEEP_OPTIMIZATION, which also keeps them off the tests' precompiled header).

# quorvane_test_optimization(TARGET): TARGET's files compiled as the tests' are.
function(quorvane_test_optimization target)
  if(WIN32)
    return()
  endif()
  get_target_property(keep ${target} QUORVANE_KEEP_OPTIMIZATION)
  if(keep)
    return()
  endif()
  target_compile_options(${target} PRIVATE -O0 $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

foreach(target IN LISTS QUORVANE_TARGETS_tests)
  quorvane_test_optimization(${target})
endforeach()
