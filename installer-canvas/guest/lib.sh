# Shared by build-image.sh and run-in-guest.sh: where the cached guest lives and how it boots.
# Sourced, not run.

# Debian keeps mke2fs and debugfs in /usr/sbin, which an ordinary user's login PATH leaves out; both
# work for that user all the same. Looked for there only after everything the PATH names.
PATH=$PATH:/usr/sbin:/sbin

# The emulated machine: plain TCG with a baseline CPU (so it behaves the same on every host), no
# network device at all, serial console to a file, nothing read from standard input.
# guest_boot <cache-dir> <job> <console-log> <seconds> <root-snapshot: on|off> [qemu args...]
guest_boot() {
    local cache=$1 job=$2 log=$3 limit=$4 snapshot=$5
    shift 5
    timeout -k 15 "$limit" qemu-system-x86_64 \
        -accel tcg -cpu qemu64 -smp 2 -m 2G \
        -nodefaults -nographic -no-reboot -nic none \
        -serial "file:$log" -monitor none \
        -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img" \
        -append "root=/dev/vda rootfstype=ext4 rw console=ttyS0 panic=1 quiet loglevel=3 init=/usr/local/sbin/guest-init bvguest=$job" \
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
