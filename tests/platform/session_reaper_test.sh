#!/bin/sh
# The session reaper ends what its program left behind. The program starts a daemon in a session
# of its own that ignores SIGTERM and holds the program's output, waits until the daemon is in
# place, prints the daemon's id and exits with 3: the output must close (the command substitution
# waits for that, as CTest does), the program's 3 must come back and the daemon must be gone.
# Usage: session_reaper_test.sh <session_reaper>
set -u
reaper=$1
ready=$(mktemp -u)
trap 'rm -f "$ready"' EXIT
started=$(date +%s)
daemon=$(READY="$ready" "$reaper" sh -c '
    setsid sh -c "trap \"\" TERM; : >\"\$READY\"; exec sleep 300" &
    while [ ! -e "$READY" ]; do sleep 0.01; done
    echo $!
    exit 3')
status=$?
elapsed=$(($(date +%s) - started))
[ "$status" -eq 3 ] || { echo "the program's status came back as $status" >&2; exit 1; }
[ "$elapsed" -lt 20 ] || { echo "the output stayed open for ${elapsed}s" >&2; exit 1; }
if kill -0 "$daemon" 2>/dev/null; then
    echo "the daemon $daemon outlived the program" >&2
    exit 1
fi
echo "passed: session_reaper"
