#!/usr/bin/env bash
# Shows one program's outcome from a run of `run-in-guest.sh --jobs`, as the one-program form of
# that script would have: its standard output and error, then its exit code as this script's own;
# 125 with the reason when the guest left no result for it. What the boot said (a boot tried once
# more) is repeated first.
#
#   guest-result.sh <results-dir> <name>
set -euo pipefail
[ $# -eq 2 ] || {
    echo "usage: guest-result.sh <results-dir> <name>" >&2
    exit 125
}
out=$1/$2
if [ -s "$1/boots" ]; then
    cat "$1/boots" >&2
fi
if [ -f "$out/status" ]; then
    status=$(cat "$out/status")
    cat "$out/stdout"
    cat "$out/stderr" >&2
    echo "run-in-guest.sh: program exit code $status" >&2
    exit "$status"
fi
if [ -f "$out/failure" ]; then
    echo "run-in-guest.sh: $(cat "$out/failure")" >&2
else
    echo "run-in-guest.sh: no result for $2 in $1: the guest run that makes it did not run" >&2
fi
exit 125
