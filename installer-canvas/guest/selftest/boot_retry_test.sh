#!/usr/bin/env bash
# A boot that stops before the guest's init starts is tried once more, and the output says so: the
# first boots are made to panic on purpose (BV_GUEST_BREAK_BOOTS: the kernel is told to start an
# init its initrd does not hold). One panic: the second boot runs the self-test program, which
# passes. Two panics: no third boot, and the run fails as the guest's own failure (125), not as
# the program's.
#
#   boot_retry_test.sh <guest folder> <cache-dir> <hello.exe>
set -uo pipefail
guest=$1 cache=$2 hello=$3
# Returns at once when the image is built; 77 (skipped) where this user cannot build it.
bash "$guest/build-image.sh" "$cache" || exit
failed=0 passed=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check() {
    if [ "$1" = ok ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $2"
    fi
}
has() { grep -q -- "$2" "$1" && echo ok; }
count() { grep -c -- "$2" "$1"; }

# panicking boots | expected exit code | what the program printed
while read -r breaks expected output; do
    echo "--- the first $breaks boot(s) panic"
    BV_GUEST_BREAK_BOOTS=$breaks bash "$guest/run-in-guest.sh" --time-limit 600 "$cache" \
        "$hello" -- "${hello##*/}" "two words" >"$scratch/out" 2>"$scratch/err"
    code=$?
    cat "$scratch/out" "$scratch/err"
    check "$([ "$code" -eq "$expected" ] && echo ok)" "exit code $code, not $expected"
    check "$([ "$(count "$scratch/err" 'stopped before its init started (Kernel panic')" -eq "$breaks" ] &&
        echo ok)" "each panic is named on the output"
    check "$([ "$(count "$scratch/err" 'booting it once more')" -eq 1 ] && echo ok)" \
        "exactly one boot more"
    if [ "$output" = - ]; then
        check "$(has "$scratch/err" 'not tried again')" "the second panic ends the run"
        check "$([ ! -s "$scratch/out" ] && echo ok)" "no program output without a program run"
    else
        check "$(has "$scratch/out" "$output")" "the second boot ran the program"
    fi
done <<'CASES'
1 0 1 passed, 0 failed
2 125 -
CASES
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
