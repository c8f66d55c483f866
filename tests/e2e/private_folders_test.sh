#!/usr/bin/env bash
# The front-desk road's last look, in the namespaces the road runs in (in_namespace.sh): a member's
# reference written to the machine's temporary and shared-memory folders by a fixed name, one in the
# web view's folder, and one written base64- and hex-encoded to the program's standard error each
# fail the look, which names the secret and the place and shows no value, and what the road prints
# of that standard error shows the secret by its name; once the namespaces are gone, none of the
# files is on the machine.
# Usage: private_folders_test.sh <tests/e2e folder> <front-desk peers>. Exits with 77 where the
# namespaces are refused.
set -euo pipefail
reference=hik-5d6e7f809a1b4c2d8e3f4a5b6c7d8e9f-9f86d081884c7d659a2f

if [ "${1:-}" = --inside ]; then
    peers=$2
    name=$3
    road=$(mktemp -d /tmp/bv-private-folders.XXXXXX)
    mkdir "$road/peers"
    printf '[{"name": "member 1'"'"'s reference", "value": "%s"}]\n' "$reference" \
        >"$road/peers/secrets.json"
    # Behind one byte, and upper-case hex.
    {
        printf 'token=%s\n' "$(printf 'x%s!' "$reference" | base64 -w0)"
        printf 'digest %s\n' "$(printf '%s' "$reference" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)"
    } >"$road/program.err"
    mkdir -p "$road/data/WebView2"
    printf 'ref %s\n' "$reference" >"$road/data/WebView2/$name"
    folders="\"$road\""
    for shared in $BV_E2E_PRIVATE_FOLDERS; do
        printf 'ref %s\n' "$reference" >"$shared/$name"
        folders+=", \"$shared\""
    done
    printf '{"outputs": [{"name": "the program'"'"'s standard error", "path": "%s"}],
             "folders": [%s], "skipped": ["%s"], "skippedWhileRunning": []}\n' \
        "$road/program.err" "$folders" "$road/peers" >"$road/peers/watch.json"
    "$peers" --blank "$road/peers" <"$road/program.err"
    exec "$peers" --look "$road/peers"
fi

e2e=$1
peers=$2
name=bv-check-ins-$$
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
status=0
output=$("$e2e/new_namespaces.sh" -n -m -- "$e2e/in_namespace.sh" localhost \
    bash "${BASH_SOURCE[0]}" --inside "$peers" "$name" 2>&1) || status=$?
[ "$status" -ne 77 ] || { echo "$output"; exit 77; }
printf '%s\n' "$output"
[ "$status" -eq 1 ] || fail "the look ended with $status, not 1 (a secret found)"
for line in "the program's standard error holds [member 1's reference] as base64" \
    "the program's standard error holds [member 1's reference] as hex" \
    "data/WebView2/$name holds [member 1's reference]" \
    "/tmp/$name holds [member 1's reference]" \
    "/var/tmp/$name holds [member 1's reference]" \
    "/dev/shm/$name holds [member 1's reference]" \
    "[member 1's reference as base64]" \
    "digest [member 1's reference as hex]"; do
    case "$output" in
    *"$line"*) ;;
    *) fail "not said: $line" ;;
    esac
done
hex=$(printf '%s' "$reference" | od -An -tx1 | tr -d ' \n')
for value in "$reference" "$(printf 'x%s!' "$reference" | base64 -w0)" "$hex" "${hex^^}"; do
    case "$output" in
    *"$value"*) fail "a value was shown" ;;
    esac
done
for shared in /tmp /var/tmp /dev/shm; do
    [ ! -e "$shared/$name" ] || fail "$shared/$name stayed on the machine"
done
echo "passed: private_folders"
