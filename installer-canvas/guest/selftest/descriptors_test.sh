#!/usr/bin/env bash
# build-image.sh started with descriptors 3 to 10 open, as a caller may leave them (`time -o`,
# make's job server, an editor's terminal), builds all the same and hands none of them on:
# mmdebstrap gets standard input, output and error only, the emulator those and the image's lock.
# Stand-ins for the two, first on PATH, note the descriptors they were started with and leave what
# the real ones would (boot files, an image whose Wine prefix is ready, a console that shows the
# guest's init started), so the whole build runs in seconds, in a cache of its own.
#
#   descriptors_test.sh <guest folder>
set -uo pipefail
guest=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/seen" "$scratch/cache"
caller_file=$scratch/caller-descriptor
: >"$caller_file"

# Each stand-in first writes "<descriptor> <what it names>" a line for every descriptor it was
# started with (bash's own hold on the stand-in's script, 255, left out). find writes to a file,
# not into a pipe: while bash starts a pipeline it holds the pipe's ends itself, and find would
# list them as the stand-in's own.
cat >"$scratch/bin/note-descriptors" <<'EOF'
find "/proc/$$/fd" -mindepth 1 -printf '%f %l\n' >"$BV_TEST_SEEN/$1.all"
grep -v '^255 ' "$BV_TEST_SEEN/$1.all" | sort -n >"$BV_TEST_SEEN/$1"
EOF
cat >"$scratch/bin/mmdebstrap" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
. "$(dirname "$0")/note-descriptors" mmdebstrap
mkdir -p root/var/lib/bvguest
echo ok >root/var/lib/bvguest/prepared
mke2fs -q -t ext4 -d root root.img.new 8M
rm -rf root
: >vmlinuz.new
: >initrd.img.new
EOF
cat >"$scratch/bin/qemu-system-x86_64" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
. "$(dirname "$0")/note-descriptors" qemu-system-x86_64
while [ $# -gt 0 ]; do
    if [ "$1" = -serial ]; then echo 'guest: init started' >"${2#file:}"; fi
    shift
done
EOF
chmod +x "$scratch/bin/mmdebstrap" "$scratch/bin/qemu-system-x86_64"

code=0
PATH=$scratch/bin:$PATH BV_TEST_SEEN=$scratch/seen bash "$guest/build-image.sh" "$scratch/cache" \
    3<"$caller_file" 4<"$caller_file" 5<"$caller_file" 6<"$caller_file" 7<"$caller_file" \
    8<"$caller_file" 9<"$caller_file" 10<"$caller_file" || code=$?
# 77: this user cannot build the guest here (build-image.sh said why).
[ "$code" -ne 77 ] || exit 77

failed=0
fail() {
    failed=1
    echo "FAILED: $*"
}
[ "$code" -eq 0 ] || fail "build-image.sh exited with $code; its log:" "$(cat "$scratch/cache/build.log")"
[ -s "$scratch/cache/image.stamp" ] || fail "no image.stamp: the build did not finish"
for tool in mmdebstrap qemu-system-x86_64; do
    echo "--- $tool was started with:"
    cat "$scratch/seen/$tool" 2>/dev/null || { fail "$tool was not started"; continue; }
    if grep -qF "$caller_file" "$scratch/seen/$tool"; then
        fail "$tool got descriptors its caller left open"
    fi
done
others=$(awk '$1 > 2' "$scratch/seen/mmdebstrap" 2>/dev/null)
[ -z "$others" ] || fail "mmdebstrap got descriptors beyond standard error: $others"
others=$(awk '$1 > 2 && $2 != lock' lock="$scratch/cache/build.lock" \
    "$scratch/seen/qemu-system-x86_64" 2>/dev/null)
[ -z "$others" ] || fail "the emulator got descriptors beyond standard error and the lock: $others"
[ "$failed" -eq 0 ] && echo "passed"
