#!/bin/sh
# Runs a command with a private, empty /tmp: a tmpfs mounted inside the mount namespace the caller
# made (`unshare -m`), so nothing of the machine's own /tmp is seen or changed.
# Usage: with_private_tmp.sh <command...>
set -eu
mount -t tmpfs bv-private-tmp /tmp
exec "$@"
