#!/usr/bin/env bash
# Runs Windows programs under 32-bit Wine inside the emulated guest made by build-image.sh.
#
#   run-in-guest.sh [--time-limit <s>] <cache-dir> <file-to-copy>... -- <program> [args...]
#   run-in-guest.sh --jobs <results-dir> --time-limit <s> <cache-dir> <job-file>...
#
# The first form runs one program: the files are copied, under their own names, into the guest's
# working folder; <program> and its arguments are run there as `wine <program> [args...]` with the
# image's ready Wine prefix. Afterwards the program's standard output and error are printed here
# (CR LF line ends as LF) and this script exits with the program's exit code. When the guest itself
# fails (no image, boot failure, time limit), it says so on standard error and exits with 125.
#
# The second form runs several programs in one boot, one after the other, each in a folder of its
# own with a fresh copy of the prefix. A job file holds one item a line: `name <name>`, `limit
# <seconds the program may run>`, `file <path>` (repeated), `program <file name>`, `arg <text>`
# (repeated). Each job's outcome is left in <results-dir>/<name>/ (stdout, stderr and status, or
# a file `failure` that says why there is none) for guest-result.sh to show; this script exits 0
# once the guest has booted, whatever the programs did, and 125 when it could not boot it.
#
# A boot that stops before the guest's init starts (a kernel panic) is tried once more, and the
# output says so. The guest has no network. The root image is never changed: each boot writes to a
# throw-away overlay.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

broken() {
    echo "run-in-guest.sh: $*" >&2
    exit 125
}
usage="usage: run-in-guest.sh [--time-limit <s>] <cache-dir> <file>... -- <program> [args...]
       run-in-guest.sh --jobs <results-dir> --time-limit <s> <cache-dir> <job-file>..."

results=
if [ "${1:-}" = --jobs ]; then
    [ $# -ge 2 ] || broken "$usage"
    results=$2
    shift 2
    [ "${1:-}" = --time-limit ] || broken "--jobs needs --time-limit"
fi
limit=900
if [ "${1:-}" = --time-limit ]; then
    [[ ${2:-} =~ ^[0-9]+$ ]] && [ "$2" -ge 60 ] || broken "--time-limit takes whole seconds, at least 60"
    limit=$2
    shift 2
fi
[ $# -ge 1 ] || broken "$usage"
cache=$1
shift

for tool in qemu-system-x86_64 mke2fs debugfs flock; do
    command -v "$tool" >/dev/null || broken "missing $tool (run scripts/install-deps)"
done
[ -d "$cache" ] || broken "no guest cache at $cache (run build-image.sh first)"
cache=$(cd "$cache" && pwd)

# The work folder also holds the emulator's throw-away overlay of the root image (TMPDIR), which
# grows with what the programs write: it lies in the cache, beside the image, not in /tmp.
work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
mkdir -p "$work/disk/jobs" "$work/disk/out"

# add_job <number> <program limit> <file>... -- <program> [args...]: the job's folder on the disk.
add_job() {
    local dir=$work/disk/jobs/$1 f name
    echo "$2" >"$work/limit-$1"
    mkdir -p "$dir/files"
    echo "$2" >"$dir/limit"
    shift 2
    while [ "$1" != -- ]; do
        f=$1
        shift
        [ -f "$f" ] || broken "no such file: $f"
        name=${f##*/}
        [ ! -e "$dir/files/$name" ] || broken "two files named $name"
        cp -L "$f" "$dir/files/$name"
    done
    shift
    {
        printf 'exec wine'
        printf ' %q' "$@"
        printf '\n'
    } >"$dir/run.sh"
}

names=()
if [ -z "$results" ]; then
    files=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        files+=("$1")
        shift
    done
    [ "${1:-}" = -- ] && [ $# -ge 2 ] || broken "$usage"
    shift
    # The program's own limit leaves room for booting and powering off inside the emulator's.
    margin=$((limit / 2 < 180 ? limit / 2 : 180))
    add_job 1 $((limit - margin)) "${files[@]}" -- "$@"
    names=(run)
    results=$work/results
else
    [ $# -ge 1 ] || broken "$usage"
    n=0
    for job in "$@"; do
        [ -f "$job" ] || broken "no such job file: $job"
        name='' program_limit='' program='' files=() arguments=()
        while IFS= read -r line || [ -n "$line" ]; do
            case $line in
                "name "*) name=${line#name } ;;
                "limit "*) program_limit=${line#limit } ;;
                "file "*) files+=("${line#file }") ;;
                "program "*) program=${line#program } ;;
                "arg "*) arguments+=("${line#arg }") ;;
                "") ;;
                *) broken "$job: unknown line: $line" ;;
            esac
        done <"$job"
        [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || broken "$job: the name must be letters, digits, . _ -"
        [[ $program_limit =~ ^[0-9]+$ ]] || broken "$job: the limit must be whole seconds"
        [ -n "$program" ] || broken "$job: no program"
        for seen in "${names[@]}"; do
            [ "$seen" != "$name" ] || broken "two jobs named $name"
        done
        n=$((n + 1))
        add_job "$n" "$program_limit" "${files[@]}" -- "$program" "${arguments[@]}"
        names+=("$name")
    done
fi
# A result left by an earlier run must never be taken for this run's.
mkdir -p "$results"
for name in "${names[@]}"; do
    rm -rf "${results:?}/$name"
done
rm -f "$results/boots"
guest_notes=
if [ "$results" != "$work/results" ]; then
    guest_notes=$results/boots
fi

# Shared lock: the image cannot be rebuilt under a running guest, and many guests may run at once.
exec 9>"$cache/build.lock"
flock -s 9
[ -s "$cache/image.stamp" ] && [ -f "$cache/root.img" ] ||
    broken "the guest image in $cache is not built (run build-image.sh first)"

used=$(du -sm "$work/disk" | cut -f1)
truncate -s $((used * 2 + 64))M "$work/job.img"
mke2fs -q -t ext4 -L bvjob -d "$work/disk" "$work/job.img" ||
    broken "could not make the job disk"

started=$SECONDS
TMPDIR=$work guest_boot_retried run-in-guest.sh "$cache" run "$work/console.log" "$limit" on \
    -drive "file=$work/job.img,format=raw,if=virtio"
elapsed=$((SECONDS - started))

console_tail() {
    echo "--- last lines of the guest console ---" >&2
    tail -n 30 "$work/console.log" >&2 2>/dev/null || true
}
if ! grep -q 'guest: init started' "$work/console.log" 2>/dev/null; then
    console_tail
    if [ "$guest_status" -eq 124 ] || [ "$guest_status" -eq 137 ]; then
        broken "the guest did not start within ${limit}s"
    fi
    broken "the guest could not boot (emulator status $guest_status, $guest_boots boots in ${elapsed}s)"
fi

# Each job's output, or why there is none.
missing=0
for i in "${!names[@]}"; do
    n=$((i + 1)) out=$results/${names[$i]}
    mkdir -p "$out"
    status=$(image_cat "$work/job.img" "/out/$n/status" || true)
    if ! [[ $status =~ ^[0-9]+$ ]]; then
        missing=1
        if [ "$guest_status" -eq 124 ] || [ "$guest_status" -eq 137 ]; then
            echo "the guest did not finish within ${limit}s" >"$out/failure"
        else
            echo "the guest left no result (emulator status $guest_status after ${elapsed}s)" >"$out/failure"
        fi
        continue
    fi
    # Windows programs end lines with CR LF; the host's readers (CTest, log scanners) expect LF.
    image_cat "$work/job.img" "/out/$n/stdout" | sed 's/\r$//' >"$out/stdout" || true
    image_cat "$work/job.img" "/out/$n/stderr" | sed 's/\r$//' >"$out/stderr" || true
    program_limit=$(cat "$work/limit-$n")
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "run-in-guest.sh: the program was stopped after ${program_limit}s" >>"$out/stderr"
    fi
    echo "$status" >"$out/status"
done
[ "$missing" -eq 0 ] || console_tail
echo "run-in-guest.sh: guest run took ${elapsed}s, $guest_boots boots, ${#names[@]} programs" >&2

if [ "$results" = "$work/results" ]; then
    status=0
    bash "$here/guest-result.sh" "$results" run || status=$?
    exit "$status"
fi
for i in "${!names[@]}"; do
    out=$results/${names[$i]}
    if [ -f "$out/status" ]; then
        echo "run-in-guest.sh: ${names[$i]}: exit code $(cat "$out/status")" >&2
    else
        echo "run-in-guest.sh: ${names[$i]}: $(cat "$out/failure")" >&2
    fi
done
exit 0
