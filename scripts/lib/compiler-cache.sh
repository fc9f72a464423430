# The compiler cache of scripts/run and scripts/test: kept per machine beside the other cached
# dependencies, so that a fresh clone on a machine that has built before compiles only what
# changed. A cold cache costs nothing but the lookups. SV_NO_COMPILER_CACHE=1 builds without it.
# Sourced with the clone's root in $root.
if [ -z "${SV_NO_COMPILER_CACHE:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/sorvala/ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
  # The Debug builds carry debug information, for which ccache otherwise hashes the build
  # folder's absolute path: a clone in another folder would then never hit the cache.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
