#!/bin/sh
# Runs one program inside a private session bus with a fresh, unlocked GNOME Keyring whose files
# live in a temporary home that is removed afterwards. Nothing of the user's own keyring is seen.
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -m 0700 "$T/run"
env HOME="$T" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" \
    XDG_RUNTIME_DIR="$T/run" \
    dbus-run-session -- sh -c \
    'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
    sh "$@"
