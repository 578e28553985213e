# A faster linker than GNU ld when one is installed (scripts/setup installs lld): the tests link the
# same static libraries, with their debug information, into some forty programs per build.
# Not for the mingw build, whose compiler driver takes the option and still runs its own GNU ld.
if(WIN32)
  return()
endif()
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUORVANE_LINKER_LLD)
if(QUORVANE_LINKER_LLD)
  add_link_options(-fuse-ld=lld)
endif()
