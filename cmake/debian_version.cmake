# quorvane_debian_version(OUT VERSION PROJECT_VERSION): the package version for the launcher's
# version text VERSION (the option QUORVANE_VERSION).
#
# Debian's rules (deb-version(7)): an upstream version starts with a digit and holds only
# letters, digits and . + ~ (a hyphen would start a Debian revision); "~" sorts before
# everything, even the end of the text. So a version text that is not a release number becomes a
# pre-release of the project's version ("dev" -> 1.3.0~dev, which an installed 1.3.0 replaces),
# and a release's own suffix becomes one too (1.4.0-rc1 -> 1.4.0~rc1, older than 1.4.0).
function(quorvane_debian_version out version project_version)
  string(REGEX REPLACE "[^A-Za-z0-9.+~]+" "~" cleaned "${version}")
  string(REGEX REPLACE "^~+|~+$" "" cleaned "${cleaned}")
  if(cleaned STREQUAL "")
    set(result "${project_version}")
  elseif(cleaned MATCHES "^[0-9]")
    set(result "${cleaned}")
  else()
    set(result "${project_version}~${cleaned}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
