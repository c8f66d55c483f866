#!/usr/bin/env bash
# Starts a command in namespaces of its own: `new_namespaces.sh <unshare options> -- <command...>`
# runs `unshare <unshare options> -- <command...>`. Root gets them directly. An ordinary user may
# not make network and mount namespaces, but may make a user namespace in which it is root and
# which owns the others (`unshare -r`, which Debian 12 allows): the command then runs as that
# namespace's root, may set up its network and mounts as root would, and changes nothing outside.
#
# Where the system refuses them (a kernel or security policy that forbids user namespaces, a
# container or chroot without the right), the test cannot run here: it says why in one line and
# exits with 77, which CTest counts as skipped. Only making the namespaces is tried for that; the
# command's own failure stays a failure.
set -euo pipefail
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
done
what="the namespaces this test runs in"
if [ "$(id -u)" -ne 0 ]; then
    options=(-r "${options[@]}")
    what="a user namespace (and in it $what)"
fi
if ! why=$(unshare "${options[@]}" true 2>&1 >/dev/null); then
    why=$(printf '%s\n' "$why" | tail -n 1)
    echo "new_namespaces.sh: skipped: this system refuses $(id -un) $what: ${why:-no reason}" >&2
    exit 77
fi
exec unshare "${options[@]}" "$@"
