# The tests' own files (the test programs and their helpers in tests/support) compile without
# optimization in the optimized builds: the code under test keeps the build's flags, while the
# tests' assertions and tables, about half of such a build's compile time at -O2, run as well
# unoptimized and step better in a debugger. They carry line tables only (-g1): a backtrace and a
# debugger's steps through a test need no more, and full debug information of GoogleTest's
# templates costs a fifth of a test file's compile time. The sanitizer builds keep their -O1 for the tests too,
# and the mingw build its flags: unoptimized, its files define std::type_info's operator== out of
# line, which the static libstdc++ defines as well. Included after target_kinds.cmake.

# quorvane_test_optimization(TARGET): TARGET's files compiled as the tests' are.
function(quorvane_test_optimization target)
  if(WIN32)
    return()
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>
                                           $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

foreach(target IN LISTS QUORVANE_TARGETS_tests)
  quorvane_test_optimization(${target})
endforeach()
