#!/usr/bin/env bash
# Cross-builds, for the Windows tree (mingw-w64, static), the libraries Debian
# ships only for Linux: bzip2, mxml, OpenSSL and libplist, from Debian's source
# packages (zlib comes from Debian's libz-mingw-w64-dev).
# They go into a cache folder outside the checkout and are rebuilt only when
# missing. Prints the prefix on standard output; progress goes to standard
# error.
#   WIMBREL_MINGW_CACHE  the cache folder (default /var/cache/wimbrel-mingw,
#                        or ~/.cache/wimbrel-mingw when not root)
#   WIMBREL_MINGW_JOBS   parallel jobs for the build (default 2)
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then
  cache=${WIMBREL_MINGW_CACHE:-/var/cache/wimbrel-mingw}
else
  cache=${WIMBREL_MINGW_CACHE:-$HOME/.cache/wimbrel-mingw}
fi
jobs=${WIMBREL_MINGW_JOBS:-2}
host=x86_64-w64-mingw32
prefix=$cache/prefix
stamp=$prefix/.complete-3

if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

# Source packages: a deb-src entry beside the binary ones.
need_update=
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-mingw-deps: no deb-src entry for Debian's sources (run as root to add it)" >&2
    exit 1
  fi
  src_list=/etc/apt/sources.list.d/wimbrel-deb-src.sources
  {
    echo "Types: deb-src"
    echo "URIs: http://deb.debian.org/debian"
    echo "Suites: bookworm bookworm-updates"
    echo "Components: main"
    echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  } > "$src_list"
  need_update=1
fi
if [ -n "$need_update" ]; then
  apt-get update -qq
fi

start=$(date +%s)
work=$cache/src
mkdir -p "$work" "$prefix/include" "$prefix/lib"
cd "$work"

run() { nice -n 19 "$@"; }

# One source package, unpacked fresh; each library has its own stamp, so a
# run cut short starts again at the library it had not finished.
unpack() {
  local pkg=$1
  find . -maxdepth 1 -name "$pkg[-_]*" -exec rm -rf {} +
  # apt-get source may warn about running as root without a sandbox user.
  apt-get source -qq "$pkg" > "source-$pkg.log" 2>&1 || { cat "source-$pkg.log" >&2; exit 1; }
  find . -maxdepth 1 -type d -name "$pkg-*" | head -1
}

if [ ! -f "$prefix/.bzip2" ]; then
  echo "build-mingw-deps: bzip2" >&2
  (
    dir=$(unpack bzip2)
    cd "$dir"
    objs=()
    for f in blocksort huffman crctable randtable compress decompress bzlib; do
      run $host-gcc-posix -O2 -D_FILE_OFFSET_BITS=64 -c $f.c -o $f.o
      objs+=($f.o)
    done
    $host-ar rcs "$prefix/lib/libbz2.a" "${objs[@]}"
    cp bzlib.h "$prefix/include/"
  )
  touch "$prefix/.bzip2"
fi

if [ ! -f "$prefix/.mxml" ]; then
  echo "build-mingw-deps: mxml" >&2
  (
    dir=$(unpack mxml)
    cd "$dir"
    CC=$host-gcc-posix run ./configure --host=$host --prefix="$prefix" --disable-shared --enable-threads \
      > configure.log 2>&1 || { cat configure.log >&2; exit 1; }
    run make -j"$jobs" libmxml.a > make.log 2>&1 || { tail -50 make.log >&2; exit 1; }
    cp libmxml.a "$prefix/lib/"
    cp mxml.h "$prefix/include/"
  )
  touch "$prefix/.mxml"
fi

# OpenSSL without what Wimbrel never uses (engines, compression, DTLS, SSLv3,
# SRP, legacy and national ciphers, CMS, time stamps, certificate
# transparency).
if [ ! -f "$prefix/.openssl" ]; then
  echo "build-mingw-deps: OpenSSL" >&2
  (
    dir=$(unpack openssl)
    cd "$dir"
    run ./Configure mingw64 no-shared no-tests no-module no-engine no-comp no-dtls no-ssl3 \
      no-srp no-legacy no-idea no-mdc2 no-rc5 no-camellia no-aria no-seed no-whirlpool \
      no-sm2 no-sm3 no-sm4 no-cms no-ts no-ct \
      --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
      > configure.log 2>&1 || { cat configure.log >&2; exit 1; }
    run make -j"$jobs" build_libs > make.log 2>&1 || { tail -50 make.log >&2; exit 1; }
    run make install_dev > install.log 2>&1 || { tail -50 install.log >&2; exit 1; }
  )
  touch "$prefix/.openssl"
fi

# libplist's C library (the crawler's property lists), built from its
# sources without its autotools step: a little-endian target with strdup.
if [ ! -f "$prefix/.plist" ]; then
  echo "build-mingw-deps: libplist" >&2
  (
    dir=$(unpack libplist)
    cd "$dir"
    printf '#define __LITTLE_ENDIAN__ 1\n#define HAVE_STRDUP 1\n#define HAVE_STRERROR 1\n' > src/config.h
    objs=()
    for f in libcnary/node.c libcnary/node_list.c src/base64.c src/bplist.c src/bytearray.c src/hashtable.c \
             src/plist.c src/ptrarray.c src/time64.c src/xplist.c; do
      o=$(basename "$f" .c).o
      run $host-gcc-posix -O2 -DHAVE_CONFIG_H -Iinclude -Isrc -Ilibcnary/include -c "$f" -o "$o"
      objs+=("$o")
    done
    $host-ar rcs "$prefix/lib/libplist-2.0.a" "${objs[@]}"
    mkdir -p "$prefix/include/plist"
    cp include/plist/plist.h "$prefix/include/plist/"
  )
  touch "$prefix/.plist"
fi

rm -rf "$work"
touch "$stamp"
echo "build-mingw-deps: built in $(( $(date +%s) - start )) s" >&2
echo "$prefix"
