# The package versions made of the launcher's version text (cmake/debian_version.cmake): each is
# a valid Debian version, and they sort as the releases do.
#
#   cmake -P tests/package/debian_version_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/debian_version.cmake)

# version text | package version (with the project at 1.3.0)
set(cases
    "dev|1.3.0~dev"
    "1.3.0|1.3.0"
    "1.4.0|1.4.0"
    "1.4.0-rc1|1.4.0~rc1"
    "1.4.0_beta 2|1.4.0~beta~2"
    "nightly-2026.12.15|1.3.0~nightly~2026.12.15"
    "2.0+local|2.0+local"
    "-|1.3.0")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 text)
  list(GET parts 1 want)
  quorvane_debian_version(got "${text}" 1.3.0)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${text}' gave '${got}', want '${want}'")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  execute_process(COMMAND dpkg --validate-version "${got}" RESULT_VARIABLE invalid)
  if(invalid)
    message(SEND_ERROR "'${text}' gave '${got}', which dpkg refuses")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# A development package is replaced by the release it leads up to, a candidate by its release,
# and a release by the next one's candidate (version texts, older | newer).
foreach(order "dev|1.3.0" "1.4.0-rc1|1.4.0" "1.3.0|1.4.0-rc1")
  string(REPLACE "|" ";" pair "${order}")
  list(GET pair 0 older_text)
  list(GET pair 1 newer_text)
  quorvane_debian_version(older "${older_text}" 1.3.0)
  quorvane_debian_version(newer "${newer_text}" 1.3.0)
  execute_process(COMMAND dpkg --compare-versions "${older}" lt "${newer}" RESULT_VARIABLE not_older)
  if(not_older)
    message(SEND_ERROR "${older} does not sort before ${newer}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} package version cases failed")
endif()
message(STATUS "package versions: all cases passed")
