# Writes a C++ source holding one shell's bridge script: bridge_core.js and the shell's transport
# in one function scope, then the transport's startBridge call with the bound method names of
# app/bound_methods.def (and, for the native window, the drag regions that page-regions wrote).
#   cmake -DDEF=<bound_methods.def> -DCORE=<bridge_core.js> -DTRANSPORT=<bridge_*.js>
#         -DFUNCTION=<C++ function name> -DOUT=<generated .cpp>
#         [-DREGIONS=<page-regions output>] -P bridge_script.cmake
# or, for the page tests' stand-in bridge, the method list alone as JSON:
#   cmake -DDEF=<bound_methods.def> -DMETHODS_OUT=<.json> -P bridge_script.cmake
cmake_minimum_required(VERSION 3.25)

# The method names, one BOUND_METHOD(Name) a line; comments and blank lines aside, any other line
# is an error, so that a method is never left out of the page without a word.
file(STRINGS "${DEF}" lines)
set(methods "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^//")
    continue()
  endif()
  if(NOT line MATCHES "^BOUND_METHOD\\(([A-Za-z][A-Za-z0-9]*)\\)$")
    message(FATAL_ERROR "bridge_script: ${DEF}: not a BOUND_METHOD(Name) line: ${line}")
  endif()
  list(APPEND methods "${CMAKE_MATCH_1}")
endforeach()
# Sorted as the bridge lists them (Bridge::names).
list(SORT methods)
list(JOIN methods "\", \"" joined)
set(method_list "[\"${joined}\"]")

if(DEFINED METHODS_OUT)
  file(WRITE "${METHODS_OUT}.tmp" "${method_list}\n")
  file(COPY_FILE "${METHODS_OUT}.tmp" "${METHODS_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${METHODS_OUT}.tmp")
  return()
endif()

file(READ "${CORE}" core)
file(READ "${TRANSPORT}" transport)
set(call "startBridge(${method_list});")
if(DEFINED REGIONS)
  file(READ "${REGIONS}" regions)
  set(call "startBridge(${method_list}, ${regions});")
endif()
set(script "(() => {\n\"use strict\";\n${core}\n${transport}\n${call}\n})();\n")

file(WRITE "${OUT}.js" "${script}")
file(READ "${OUT}.js" hex HEX)
file(REMOVE "${OUT}.js")
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

get_filename_component(core_name "${CORE}" NAME)
get_filename_component(transport_name "${TRANSPORT}" NAME)
set(body "// Generated from ${core_name} and ${transport_name} by bridge_script.cmake; do not edit.\n")
string(APPEND body "#include \"shell/bridge_script.h\"\n\nnamespace quorvane {\nnamespace {\n")
string(APPEND body "const unsigned char kScript[] = {\n${bytes}0};\n}  // namespace\n\n")
string(APPEND body "std::string_view ${FUNCTION}() {\n  return {reinterpret_cast<const char*>(kScript), ${size}};\n}\n\n}  // namespace quorvane\n")

# Rewritten only when it changed, so that an unchanged script costs no rebuild.
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
