#!/bin/sh
# Runs one program inside a private session bus with a fresh, unlocked GNOME Keyring whose files
# live in a temporary home that is removed afterwards. Nothing of the user's own keyring is seen.
#
# Usage: with_secret_service.sh <session_reaper> <program> [arguments...]
#
# Nothing started here outlives the program: the bus, the keyring and every daemon started by the
# program or activated by the bus run below the reaper, which ends them all once the program has
# ended (keyring daemons fork away and start sessions of their own, so ending the bus alone does
# not end them). None of them holds the program's output: the bus and the keyring write to a log
# in the temporary home, shown only when the program fails, and a daemon activated by the bus
# inherits the bus's log.
set -eu
reaper=$1
shift
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -m 0700 "$T/run"
status=0
env HOME="$T" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" \
    XDG_RUNTIME_DIR="$T/run" SESSION_LOG="$T/session.log" SESSION_BUS="$T/bus" \
    "$reaper" sh -c '
        set -eu
        dbus-daemon --session --nofork --nopidfile --print-address=3 \
            3>"$SESSION_BUS" >>"$SESSION_LOG" 2>&1 </dev/null &
        tries=0
        until [ -s "$SESSION_BUS" ]; do
            tries=$((tries + 1))
            if [ "$tries" -gt 200 ]; then
                echo "with_secret_service: the session bus did not start" >&2
                exit 1
            fi
            sleep 0.05
        done
        DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$SESSION_BUS")
        export DBUS_SESSION_BUS_ADDRESS
        unset SESSION_BUS
        printf pw | gnome-keyring-daemon --unlock --components=secrets \
            >/dev/null 2>>"$SESSION_LOG"
        unset SESSION_LOG
        exec "$@"' sh "$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$T/session.log" ]; then
    echo "--- the session's daemons wrote:" >&2
    cat "$T/session.log" >&2
fi
exit "$status"
