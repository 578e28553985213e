# The libraries of the Windows cross-build, as targets named like their Linux counterparts' where
# the code is shared.

# libgcrypt for Ed25519 (sign and verify), with libgpg-error beneath it; both static, from
# Debian's mingw packages. bcrypt: libgcrypt's entropy gatherer on Windows asks it for random bytes.
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
add_library(quorvane_gcrypt INTERFACE)
target_include_directories(quorvane_gcrypt SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
target_link_libraries(quorvane_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32 bcrypt)

# nlohmann/json is header-only and lives in the build machine's /usr/include, which a mingw build
# must not search whole (its C headers would shadow mingw's). A folder holding only a link to the
# json headers stands in for it.
find_path(NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(json_root ${CMAKE_BINARY_DIR}/include/third_party)
file(MAKE_DIRECTORY ${json_root})
if(NOT EXISTS ${json_root}/nlohmann)
  file(CREATE_LINK ${NLOHMANN_JSON_DIR}/nlohmann ${json_root}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${json_root})

# localtime_r and gmtime_r as on POSIX systems: mingw's time.h defines them on this request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# The Windows API's generic names (CreateFile, RT_ICON, ...) are its UTF-16 ("W") forms, never the
# ANSI ones.
add_compile_definitions(UNICODE _UNICODE)
