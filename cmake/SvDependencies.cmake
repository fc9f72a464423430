# Every dependency is installed by scripts/setup; none is vendored.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The Windows build takes the libraries that scripts/setup-windows cross-built instead.
if(WIN32)
  include(SvDependenciesWindows)
else()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
add_library(sv::sodium ALIAS PkgConfig::SODIUM)

pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET GLOBAL libavcodec)
pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET GLOBAL libavutil)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET GLOBAL opus)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET GLOBAL spng)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET GLOBAL fmt)
add_library(sv::avcodec ALIAS PkgConfig::AVCODEC)
add_library(sv::avutil ALIAS PkgConfig::AVUTIL)
add_library(sv::opus ALIAS PkgConfig::OPUS)
add_library(sv::spng ALIAS PkgConfig::SPNG)
add_library(sv::zlib ALIAS PkgConfig::ZLIB)
add_library(sv::fmt ALIAS PkgConfig::FMT)

# Kvazaar comes from Debian 13's package, unpacked by scripts/setup.
find_path(KVAZAAR_INCLUDE_DIR kvazaar.h
  PATHS "${SV_DEPS_DIR}/kvazaar/usr/include" NO_DEFAULT_PATH)
find_library(KVAZAAR_LIBRARY kvazaar
  PATHS "${SV_DEPS_DIR}/kvazaar/usr/lib/x86_64-linux-gnu" "${SV_DEPS_DIR}/kvazaar/usr/lib" NO_DEFAULT_PATH)
if(NOT KVAZAAR_INCLUDE_DIR OR NOT KVAZAAR_LIBRARY)
  message(FATAL_ERROR "Kvazaar not found under ${SV_DEPS_DIR}/kvazaar: run scripts/setup")
endif()
add_library(sv::kvazaar SHARED IMPORTED GLOBAL)
set_target_properties(sv::kvazaar PROPERTIES
  IMPORTED_LOCATION "${KVAZAAR_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${KVAZAAR_INCLUDE_DIR}")
get_filename_component(SV_KVAZAAR_LIBDIR "${KVAZAAR_LIBRARY}" DIRECTORY)
# The unpacked library is outside the system's search path: carry it in the rpath.
list(APPEND CMAKE_BUILD_RPATH "${SV_KVAZAAR_LIBDIR}")
list(APPEND CMAKE_INSTALL_RPATH "${SV_KVAZAAR_LIBDIR}")

endif()

find_package(GTest REQUIRED)
if(SV_BENCH)
  find_package(benchmark REQUIRED)
endif()
