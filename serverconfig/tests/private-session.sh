#!/bin/sh
# Runs a test program in a private process list (its own PID namespace with
# its own /proc), so that processes are found and signalled by name without
# reaching anyone else's. Run as root, the program runs as "nobody", as a
# desktop user would: the system folders stay out of its reach. The first
# argument is a file the program may write (created for that user), or a
# folder when it ends in "/". Exits 77 (skipped) where no such session can
# be made.
set -e
output=$1
shift
mkdir -p "$(dirname "$output")"
case "$output" in
*/) mkdir -p "$output" ;;
esac
if [ "$(id -u)" = 0 ]; then
    as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
    if ! $as_nobody test -x "$1"; then
        # A folder above the build tree is closed to others (a checkout in a
        # private folder): the run as a desktop user cannot be made here.
        echo "skipped: the user nobody cannot reach the test program (a folder above it is closed to others)"
        exit 77
    fi
    [ -d "$output" ] || : > "$output"
    chown 65534:65534 "$output"
    exec unshare --pid --fork --kill-child --mount-proc $as_nobody "$@"
fi
if ! unshare --user --map-current-user --pid --fork --mount-proc true 2>/dev/null; then
    echo "skipped: no private user and PID namespace here"
    exit 77
fi
exec unshare --user --map-current-user --pid --fork --kill-child --mount-proc "$@"
