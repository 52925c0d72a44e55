# Sourced by the build scripts from the root of the checkout, after
# install-deps.sh. ccache, when installed, keeps what the trees compile in a
# cache outside the checkout, so that a later build on this machine compiles
# only what changed. Sets `launcher` to the cmake options that compile
# through it (or, with WIMBREL_CCACHE=0 or without ccache, that compile
# without it, also in a tree configured with it before).
#   WIMBREL_CCACHE=0       builds without ccache
#   WIMBREL_CCACHE_DIR     the cache (by default /var/cache/wimbrel-ccache,
#                          or ~/.cache/wimbrel-ccache when not root)
#   WIMBREL_CCACHE_SIZE    its largest size (by default 25G)
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [ "${WIMBREL_CCACHE-1}" != 0 ] && command -v ccache >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    export CCACHE_DIR=${WIMBREL_CCACHE_DIR:-/var/cache/wimbrel-ccache}
  else
    export CCACHE_DIR=${WIMBREL_CCACHE_DIR:-$HOME/.cache/wimbrel-ccache}
  fi
  # Paths under the checkout are hashed relative to it: checkouts elsewhere
  # share the hits.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${WIMBREL_CCACHE_SIZE:-25G}
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
