#!/usr/bin/env bash
# The end-to-end tests' watch over the user's home (in_namespace.sh): a command that writes to the
# home fails, the file is named, and the real home never gets it; a command that writes to the
# test's own folder (the one CTest starts it in) passes and its file is really there.
# Usage: home_check_test.sh <tests/e2e folder>. Exits with 77 where the namespaces are refused.
set -euo pipefail
e2e=$1
probe=".bv-home-check-$$"
trap 'rm -f "$HOME/$probe" "$PWD/$probe"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

run() {
    status=0
    output=$("$e2e/new_namespaces.sh" -n -m -- "$e2e/in_namespace.sh" localhost \
        sh -c "touch \"\$1/$probe\"" sh "$1" 2>&1) || status=$?
    [ "$status" -ne 77 ] || { echo "$output"; exit 77; }
}

run "$HOME"
[ "$status" -eq 1 ] || fail "a write to the home passed ($status): $output"
case "$output" in
*"changed the home folder"*"$probe"*) ;;
*) fail "the write to the home was not named: $output" ;;
esac
[ ! -e "$HOME/$probe" ] || fail "the write reached the real home"

run "$PWD"
[ "$status" -eq 0 ] || fail "a write to the test's own folder failed ($status): $output"
[ -e "$PWD/$probe" ] || fail "the write to the test's own folder was lost"
echo "passed: home_check"
