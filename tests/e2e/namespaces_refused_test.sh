#!/usr/bin/env bash
# new_namespaces.sh where the system refuses the namespaces: the test is skipped (77) with one line
# that says why, and its command never runs; where they are made, the command's own failure stays
# a failure. A stand-in unshare plays the system: it refuses as unshare does on such a system, or
# runs what follows its options.
# Usage: namespaces_refused_test.sh <new_namespaces.sh>
set -euo pipefail
script=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/bv-namespaces-refused-XXXXXX")
trap 'rm -rf "$root"' EXIT
cat >"$root/unshare" <<'STANDIN'
#!/usr/bin/env bash
if [ "$UNSHARE_PLAYS" = refuses ]; then
    echo "unshare: unshare failed: Operation not permitted" >&2
    exit 1
fi
while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
    shift
done
exec "$@"
STANDIN
chmod +x "$root/unshare"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Each row: what the system does, the status, and what the whole output must be.
while IFS=';' read -r plays expected output; do
    status=0
    got=$(UNSHARE_PLAYS=$plays PATH=$root:$PATH bash "$script" -n -m -- \
        sh -c 'echo the command ran; exit 3' 2>&1) || status=$?
    [ "$status" = "$expected" ] || fail "system $plays: status $status, expected $expected: $got"
    [ "$(printf '%s\n' "$got" | wc -l)" = 1 ] || fail "system $plays: not one line: $got"
    # shellcheck disable=SC2254 # the expected output is a pattern
    case "$got" in
    $output) ;;
    *) fail "system $plays: '$got'" ;;
    esac
done <<'ROWS'
refuses;77;new_namespaces.sh: skipped: this system refuses *: unshare failed: Operation not permitted
allows;3;the command ran
ROWS
echo "passed: namespaces_refused"
