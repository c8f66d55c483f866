#!/usr/bin/env bash
# Fuzzes one libFuzzer target for a fixed time from a scratch copy of its seeds (the checked-in
# corpus is never written) plus its regression inputs. A crash, a hang (one input over 10 s), a
# leak or a failed property fails the run and names the saved input; so does anything the target
# leaves behind in its temporary folder.
# Usage: run-fuzzer.sh <fuzzer> <corpus dir> <regressions dir> <seconds> <findings dir> [max len]
# The longest input defaults to 8192 bytes; a target whose real inputs are longer names its own.
set -euo pipefail
fuzzer=$1 corpus=$2 regressions=$3 seconds=$4 findings=$5 max_len=${6:-8192}
name=$(basename "$fuzzer")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/corpus" "$scratch/tmp" "$findings"
if [ -d "$corpus" ]; then cp -R "$corpus/." "$scratch/corpus/"; fi
dirs=("$scratch/corpus")
if [ -d "$regressions" ]; then dirs+=("$regressions"); fi

log="$findings/$name.log"
if TMPDIR="$scratch/tmp" "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -artifact_prefix="$findings/$name-" -print_final_stats=1 "${dirs[@]}" \
    >"$log" 2>&1; then
    tail -n 12 "$log"
    left=$(cd "$scratch/tmp" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)
    if [ -n "$left" ]; then
        echo "fuzz: $name left this behind in its temporary folder:"
        sed 's/^/  /' <<<"$left"
        exit 1
    fi
    exit 0
fi
tail -n 60 "$log"
saved=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
echo "fuzz: $name failed; the input is saved at ${saved:-(none written; see $log)}"
echo "fuzz: replay it with: $fuzzer ${saved:-<input>}"
exit 1
