# The engine as scripts/setup built it: static PIC archives, linked by full path.
set(_tree "${VT_DEPS_DIR}/tree")
set(VT_RE "${_tree}/re-2.0.1")
set(VT_REM "${_tree}/rem-1.0.0")
set(VT_BARESIP "${_tree}/baresip-1.1.0")
foreach(_a "${VT_BARESIP}/libbaresip.a" "${VT_REM}/librem.a" "${VT_RE}/libre.a")
  if(NOT EXISTS "${_a}")
    message(FATAL_ERROR "${_a} is missing: run scripts/setup first")
  endif()
endforeach()
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

add_library(vt_engine INTERFACE)
target_include_directories(vt_engine SYSTEM INTERFACE "${VT_RE}/include" "${VT_REM}/include" "${VT_BARESIP}/include")
# The feature macros the engine was built with; its headers change shape on them.
target_compile_definitions(vt_engine INTERFACE HAVE_INET6 HAVE_STDBOOL_H HAVE_INTTYPES_H HAVE_PTHREAD
  USE_OPENSSL USE_TLS USE_DTLS USE_ZLIB LINUX)
target_link_libraries(vt_engine INTERFACE
  -Wl,--start-group "${VT_BARESIP}/libbaresip.a" "${VT_REM}/librem.a" "${VT_RE}/libre.a" -Wl,--end-group
  PkgConfig::OPUS OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} m resolv)
