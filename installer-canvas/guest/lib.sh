# Shared by build-image.sh and run-in-guest.sh: where the cached guest lives and how it boots.
# Sourced, not run.

# Debian keeps mke2fs and debugfs in /usr/sbin, which an ordinary user's login PATH leaves out; both
# work for that user all the same. Looked for there only after everything the PATH names.
PATH=$PATH:/usr/sbin:/sbin

# Closes every descriptor above standard error that this shell was handed, so that nothing it
# starts gets one (bash's own hold on its script, 255, stays). Callers leave descriptors open
# (`time -o`, make's job server, an editor's terminal), and a tool that hands a descriptor to a
# shell by its number trips on them: apt, run by mmdebstrap, has its hook write to a pipe with
# `sh -c 'cat >&N'`, and Debian's sh takes a single digit there, so once the caller's descriptors
# push that pipe to 10 or past, the hook and the whole build fail ("Bad fd number"). Listing the
# folder opens a descriptor of its own, closed again before the loop reaches it.
close_inherited_descriptors() {
    local fd
    for fd in "/proc/$BASHPID/fd/"*; do
        fd=${fd##*/}
        case $fd in
            0 | 1 | 2 | 255 | *[!0-9]*) ;;
            *) eval "exec $fd>&-" ;;
        esac
    done
}

# The emulated machine: plain TCG with a baseline CPU (so it behaves the same on every host), no
# network device at all, serial console to a file, nothing read from standard input.
#
# Under full emulation the guest's clock runs only as fast as a busy host lets it. At boot the
# kernel checks that its timer interrupt ticks within a short delay and panics ("IO-APIC + timer
# doesn't work!") when it has not; on a loaded host that check fails for no fault of the guest.
# no_timer_check skips that check (and nothing else): the timer works, it is only late.
#
# guest_boot <cache-dir> <job> <console-log> <seconds> <root-snapshot: on|off> [qemu args...]
# Words in guest_kernel_extra are added to the kernel's command line.
guest_boot() {
    local cache=$1 job=$2 log=$3 limit=$4 snapshot=$5
    shift 5
    timeout -k 15 "$limit" qemu-system-x86_64 \
        -accel tcg -cpu qemu64 -smp 2 -m 2G \
        -nodefaults -nographic -no-reboot -nic none \
        -serial "file:$log" -monitor none \
        -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img" \
        -append "root=/dev/vda rootfstype=ext4 rw console=ttyS0 panic=1 quiet loglevel=3 no_timer_check init=/usr/local/sbin/guest-init bvguest=$job${guest_kernel_extra:+ $guest_kernel_extra}" \
        -drive "file=$cache/root.img,format=raw,if=virtio,snapshot=$snapshot" \
        "$@" </dev/null
}

# Reads one file out of an ext4 image without mounting it.
# image_cat <image> <path-inside>
image_cat() {
    debugfs -R "cat $2" "$1" 2>/dev/null
}

image_has() {
    debugfs -R "stat $2" "$1" 2>/dev/null | grep -q '^Inode:'
}

# Boots like guest_boot, and boots once more, saying so on standard error, when the first boot
# stopped before guest-init started (a kernel panic, no init: the console holds no "guest: init
# started" line) with time left. A failure after that line is the job's or the guest's own and is
# not tried again. The two boots together keep within <seconds>. Sets guest_status to the
# emulator's exit status (124 or 137: out of time) and guest_boots to the boots made.
# What it says is also added to the file guest_notes names, when set.
# BV_GUEST_BREAK_BOOTS=<n> makes the first n boots stop that way on purpose (its tests use it):
# the kernel is told to start an init that its initrd does not hold, and it panics.
# guest_boot_retried <who> <cache-dir> <job> <console-log> <seconds> <snapshot> [qemu args...]
guest_note() {
    echo "$*" >&2
    if [ -n "${guest_notes:-}" ]; then echo "$*" >>"$guest_notes"; fi
}
guest_boot_retried() {
    local who=$1 cache=$2 job=$3 log=$4 limit=$5 snapshot=$6
    shift 6
    local started=$SECONDS left=$limit why guest_kernel_extra
    guest_boots=0
    while :; do
        guest_boots=$((guest_boots + 1))
        guest_kernel_extra=
        if [ "$guest_boots" -le "${BV_GUEST_BREAK_BOOTS:-0}" ]; then
            guest_kernel_extra=rdinit=/bvguest-no-such-init
        fi
        : >"$log"
        guest_status=0
        guest_boot "$cache" "$job" "$log" "$left" "$snapshot" "$@" || guest_status=$?
        if [ "$guest_status" -eq 124 ] || [ "$guest_status" -eq 137 ] ||
            grep -q 'guest: init started' "$log" 2>/dev/null; then
            return 0
        fi
        why=$(grep -a -m 1 -o 'Kernel panic.*' "$log" 2>/dev/null | tr -d '\r' || true)
        why=${why:-no init started}
        left=$((limit - (SECONDS - started)))
        if [ "$guest_boots" -ge 2 ] || [ "$left" -lt 60 ]; then
            guest_note "$who: the guest stopped before its init started ($why); not tried again"
            return 0
        fi
        guest_note "$who: the guest stopped before its init started ($why) after" \
            "$((SECONDS - started))s; booting it once more"
    done
}
