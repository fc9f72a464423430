# The static libraries of scripts/setup-windows (found through the pkg-config files of its
# prefix, see cmake/toolchain-mingw64.cmake), linked with their private dependencies.
function(sv_static_pkg target module)
  pkg_check_modules(_SV_${target} REQUIRED ${module})
  add_library(sv::${target} INTERFACE IMPORTED GLOBAL)
  target_compile_options(sv::${target} INTERFACE ${_SV_${target}_STATIC_CFLAGS_OTHER})
  target_include_directories(sv::${target} SYSTEM INTERFACE ${_SV_${target}_STATIC_INCLUDE_DIRS})
  target_compile_definitions(sv::${target} INTERFACE ${ARGN})
  target_link_directories(sv::${target} INTERFACE ${_SV_${target}_STATIC_LIBRARY_DIRS})
  target_link_libraries(sv::${target} INTERFACE ${_SV_${target}_STATIC_LIBRARIES} ${_SV_${target}_STATIC_LDFLAGS_OTHER})
endfunction()

# Told that they are static, the headers declare nothing as imported from a DLL.
sv_static_pkg(sodium libsodium SODIUM_STATIC)
# libsodium is built with the stack protector, whose checks live in libssp.
target_link_libraries(sv::sodium INTERFACE ssp)
sv_static_pkg(avcodec libavcodec)
sv_static_pkg(avutil libavutil)
sv_static_pkg(opus opus)
sv_static_pkg(spng spng)
sv_static_pkg(zlib zlib)
sv_static_pkg(fmt fmt)
sv_static_pkg(kvazaar kvazaar KVZ_STATIC_LIB)
