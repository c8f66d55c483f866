#!/usr/bin/env bash
# Replays a fuzz target's seeds and regression inputs once, with a temporary folder of its own
# that must be empty again when the target has ended: a target cleans up after itself.
# Usage: replay.sh <replay executable> <input or folder>...
set -euo pipefail
exe=$1
shift

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
TMPDIR=$scratch "$exe" "$@"
left=$(cd "$scratch" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)
if [ -n "$left" ]; then
    echo "fuzz: $(basename "$exe") left this behind in its temporary folder:" >&2
    sed 's/^/  /' <<<"$left" >&2
    exit 1
fi
