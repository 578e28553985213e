# The tests' own files (the test programs and their helpers in tests/support) compile without
# optimization in the optimized builds and in clang's ASan build: the code under test keeps the
# build's flags, while the tests' assertions and tables, about half of such a build's compile time
# at -O2 and two thirds of it under clang's instrumented -O1, run as well unoptimized and step better
# in a debugger. The gcc TSan build keeps its -O1 for them: there -O0 saves an eighth of a test
# file's compile time, and costs more than that in the tests' run (next paragraph), every memory
# access of unoptimized code being checked. They carry line tables only (-g1): a backtrace and a
# debugger's steps through a test need no more, and full debug information of GoogleTest's
# templates costs a fifth of a test file's compile time. The mingw build keeps its flags:
# unoptimized, its files define std::type_info's operator== out of line, which the static
# libstdc++ defines as well. Included after target_kinds.cmake.
#
# The inline code a test file shares with the engine (the JSON decoder, std::string) then runs
# unoptimized in the engine too: of the copies the objects carry, the linker keeps the first it
# meets, the test file's. A test whose speed is its subject (the scale test) and the helpers it
# links therefore compile as the engine does: the target property QUORVANE_KEEP_OPTIMIZATION, which
# also keeps them off the tests' precompiled header.

# quorvane_test_optimization(TARGET): TARGET's files compiled as the tests' are.
function(quorvane_test_optimization target)
  if(WIN32)
    return()
  endif()
  get_target_property(keep ${target} QUORVANE_KEEP_OPTIMIZATION)
  if(keep)
    return()
  endif()
  target_compile_options(${target} PRIVATE $<$<OR:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<CXX_COMPILER_ID:Clang>>:-O0>
                                           $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

foreach(target IN LISTS QUORVANE_TARGETS_tests)
  quorvane_test_optimization(${target})
endforeach()
