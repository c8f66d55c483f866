#!/usr/bin/env bash
# Runs the Windows host under wine64 in a private prefix.
#   start  boots a fresh prefix with the null graphics driver and leaves a persistent server
#   run    runs a program in it (its output goes to the caller)
#   stop   shuts the server down
# The server and the boot helpers write to files, never to the caller's pipes, so a test runner
# that waits for its children's output is never held up by them. Wine's other folders lie beside
# the prefix, the same for every step: a home and XDG folders (Wine links the prefix's user folders
# to the home's, and its boot writes menus and desktop entries there) and a temporary folder, where
# the server makes its socket folder and leaves it behind; stop removes them.
set -euo pipefail

: "${WINEPREFIX:?WINEPREFIX must be set}"
: "${WINE64:=wine64}"
: "${WINESERVER:=wineserver}"
export WINEPREFIX
own="${WINEPREFIX}.own"
export HOME="$own/home" XDG_CONFIG_HOME="$own/config" XDG_CACHE_HOME="$own/cache" \
    XDG_DATA_HOME="$own/data" XDG_STATE_HOME="$own/state" XDG_RUNTIME_DIR="$own/runtime" \
    TMPDIR="$own/tmp"
export WINEDEBUG=-all
# No mono or gecko download prompts in a fresh prefix; nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

logs="${WINEPREFIX}.logs"

case "${1:-}" in
start)
    "$WINESERVER" -k >/dev/null 2>&1 </dev/null || true
    "$WINESERVER" -w >/dev/null 2>&1 </dev/null || true
    rm -rf "$WINEPREFIX" "$logs" "$own"
    mkdir -p "$WINEPREFIX" "$logs" "$own"
    mkdir -m 0700 "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" \
        "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
    "$WINESERVER" -p >"$logs/wineserver.log" 2>&1 </dev/null
    "$WINE64" wineboot -i >"$logs/wineboot.log" 2>&1 </dev/null
    "$WINE64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
        >"$logs/reg.log" 2>&1 </dev/null
    # The desktop process started by the first boot has no graphics driver; start it again
    # under the null driver, here, so that it is no child of a test.
    "$WINESERVER" -k >/dev/null 2>&1 </dev/null || true
    "$WINESERVER" -w >/dev/null 2>&1 </dev/null || true
    "$WINESERVER" -p >>"$logs/wineserver.log" 2>&1 </dev/null
    "$WINE64" wineboot >"$logs/wineboot-desktop.log" 2>&1 </dev/null
    echo "wine prefix ready: $WINEPREFIX"
    ;;
run)
    shift
    exe="$1"
    shift
    cd "$(dirname "$exe")"
    exec "$WINE64" "$exe" "$@" </dev/null
    ;;
stop)
    "$WINESERVER" -k >/dev/null 2>&1 </dev/null || true
    "$WINESERVER" -w >/dev/null 2>&1 </dev/null || true
    rm -rf "$own"
    echo "wine server stopped"
    ;;
*)
    echo "usage: $0 start|run EXE [ARGS...]|stop" >&2
    exit 2
    ;;
esac
