# Cross build of the Windows program with mingw-w64 on Debian. The -posix compilers: the
# win32 thread model of GCC 12 has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${SV_MINGW_HOST}-windres)

# The libraries cross-built by scripts/setup-windows; build/windows-deps points at them.
get_filename_component(_sv_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(SV_WINDOWS_DEPS "${_sv_source_dir}/build/windows-deps" CACHE PATH "The Windows libraries (scripts/setup-windows)")
if(NOT EXISTS "${SV_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "No Windows libraries at ${SV_WINDOWS_DEPS}: run scripts/setup-windows")
endif()
get_filename_component(SV_WINDOWS_DEPS_REAL "${SV_WINDOWS_DEPS}" REALPATH)

set(CMAKE_FIND_ROOT_PATH "${SV_WINDOWS_DEPS_REAL}" /usr/${SV_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries, with their static link lines.
set(ENV{PKG_CONFIG_LIBDIR} "${SV_WINDOWS_DEPS_REAL}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One executable that needs nothing beside it: libstdc++, libgcc and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (scripts/test-windows prepares its prefix).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
