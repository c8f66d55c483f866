#!/usr/bin/env bash
# Starts a command in namespaces of its own: `new_namespaces.sh <unshare options> -- <command...>`
# runs `unshare <unshare options> -- <command...>`. Root gets them directly. An ordinary user may
# not make network and mount namespaces, but may make a user namespace in which it is root and
# which owns the others (`unshare -r`, which Debian 12 allows): the command then runs as that
# namespace's root, may set up its network and mounts as root would, and changes nothing outside.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
    exec unshare "$@"
fi
exec unshare -r "$@"
