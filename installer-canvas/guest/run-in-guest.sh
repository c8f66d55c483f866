#!/usr/bin/env bash
# Runs one Windows program under 32-bit Wine inside the emulated guest made by build-image.sh.
#
#   run-in-guest.sh [--time-limit <s>] <cache-dir> <file-to-copy>... -- <program> [args...]
#
# The files are copied, under their own names, into the guest's working folder; <program> and its
# arguments are run there as `wine <program> [args...]` with the image's ready Wine prefix. The
# guest has no network. Afterwards the program's standard output and error are printed here (CR LF
# line ends as LF) and this script exits with the program's exit code. When the guest itself fails (no image, boot
# failure, time limit), it says so on standard error and exits with 125.
# The root image is never changed: each run writes to a throw-away overlay.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

broken() {
    echo "run-in-guest.sh: $*" >&2
    exit 125
}
usage="usage: run-in-guest.sh [--time-limit <s>] <cache-dir> <file>... -- <program> [args...]"

limit=900
if [ "${1:-}" = --time-limit ]; then
    [[ ${2:-} =~ ^[0-9]+$ ]] && [ "$2" -ge 60 ] || broken "--time-limit takes whole seconds, at least 60"
    limit=$2
    shift 2
fi
[ $# -ge 1 ] || broken "$usage"
cache=$1
shift
files=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    files+=("$1")
    shift
done
[ "${1:-}" = -- ] && [ $# -ge 2 ] || broken "$usage"
shift
command=("$@")

for tool in qemu-system-x86_64 mke2fs debugfs flock; do
    command -v "$tool" >/dev/null || broken "missing $tool (run scripts/install-deps)"
done
[ -d "$cache" ] || broken "no guest cache at $cache (run build-image.sh first)"
cache=$(cd "$cache" && pwd)

# Shared lock: the image cannot be rebuilt under a running guest, and many guests may run at once.
exec 9>"$cache/build.lock"
flock -s 9
[ -s "$cache/image.stamp" ] && [ -f "$cache/root.img" ] ||
    broken "the guest image in $cache is not built (run build-image.sh first)"

work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
mkdir -p "$work/disk/files" "$work/disk/out"
for f in "${files[@]}"; do
    [ -f "$f" ] || broken "no such file: $f"
    name=${f##*/}
    [ ! -e "$work/disk/files/$name" ] || broken "two files named $name"
    cp -L "$f" "$work/disk/files/$name"
done
{
    printf 'exec wine'
    printf ' %q' "${command[@]}"
    printf '\n'
} >"$work/disk/run.sh"
# The program's own limit leaves room for booting and powering off inside the emulator's limit.
margin=$((limit / 2 < 180 ? limit / 2 : 180))
echo $((limit - margin)) >"$work/disk/limit"

used=$(du -sm "$work/disk" | cut -f1)
truncate -s $((used * 2 + 64))M "$work/job.img"
mke2fs -q -t ext4 -L bvjob -d "$work/disk" "$work/job.img" ||
    broken "could not make the job disk"

started=$SECONDS
set +e
TMPDIR=$work guest_boot "$cache" run "$work/console.log" "$limit" on \
    -drive "file=$work/job.img,format=raw,if=virtio"
qemu_status=$?
set -e
elapsed=$((SECONDS - started))

console_tail() {
    echo "--- last lines of the guest console ---" >&2
    tail -n 30 "$work/console.log" >&2 2>/dev/null || true
}
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
    console_tail
    broken "the guest did not finish within ${limit}s"
fi
status=$(image_cat "$work/job.img" /out/status || true)
if ! [[ $status =~ ^[0-9]+$ ]]; then
    console_tail
    broken "the guest left no result (emulator status $qemu_status after ${elapsed}s)"
fi
# Windows programs end lines with CR LF; the host's readers (CTest, log scanners) expect LF.
image_cat "$work/job.img" /out/stdout | sed 's/\r$//' || true
image_cat "$work/job.img" /out/stderr | sed 's/\r$//' >&2 || true
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "run-in-guest.sh: the program was stopped after $((limit - margin))s" >&2
fi
echo "run-in-guest.sh: guest run took ${elapsed}s, program exit code $status" >&2
exit "$status"
