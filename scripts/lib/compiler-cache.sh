# The compiler cache of scripts/run and scripts/test: kept per machine beside the other cached
# dependencies, so that a fresh clone on a machine that has built before compiles only what
# changed. A cold cache costs nothing but the lookups. SV_NO_COMPILER_CACHE=1 builds without
# it; unset, empty or 0 uses it; any other value stops the calling script, so that a value
# such as "yes" or "off" never quietly means the opposite of what was meant.
# CMake takes the launcher only when it configures a build folder for the first time.
# Sourced with the clone's root in $root.
case "${SV_NO_COMPILER_CACHE:-}" in
  "" | 0) sv_compiler_cache=on ;;
  1) sv_compiler_cache=off ;;
  *)
    echo "SV_NO_COMPILER_CACHE=${SV_NO_COMPILER_CACHE}: use 1 to build without the compiler cache, 0 or nothing to use it" >&2
    return 2 2>/dev/null || exit 2
    ;;
esac
if [ "$sv_compiler_cache" = on ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/sorvala/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  # The Debug builds carry debug information, for which ccache otherwise hashes the build
  # folder's absolute path: a clone in another folder would then never hit the cache.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
unset sv_compiler_cache
