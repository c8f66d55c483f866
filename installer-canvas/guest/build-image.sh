#!/usr/bin/env bash
# Builds, once, the emulated Debian guest in which the 32-bit plug-in and its test host run under
# real 32-bit Wine (this host cannot execute 32-bit code, and must not gain the i386 architecture).
#
#   build-image.sh <cache-dir>
#
# Leaves in <cache-dir>: root.img (ext4, Debian 12 minbase + wine32 + a ready Wine prefix),
# vmlinuz, initrd.img and image.stamp. A later call with the same scripts and mirror returns at
# once; a changed script rebuilds. Needs root (debootstrap, chroot), the network only for the
# Debian mirror this host's apt already uses, and no display or standard input.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

die() {
    echo "build-image.sh: $*" >&2
    exit 1
}

[ $# -eq 1 ] || die "usage: build-image.sh <cache-dir>"
[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap and chroot)"
for tool in debootstrap gpgv qemu-system-x86_64 mke2fs debugfs flock; do
    command -v "$tool" >/dev/null || die "missing $tool (run scripts/install-deps)"
done
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "missing $keyring (run scripts/install-deps)"

mkdir -p "$1"
cache=$(cd "$1" && pwd)

# The Debian mirror of this host's own apt sources (deb822 and one-line forms), for the suite the
# host runs. The guest is built from exactly what the host already trusts.
host_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && enabled != "no" && uri != "")
                    { print uri; found = 1; exit }
                types = suites = uri = enabled = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]*#/ { next }
            tolower($1) == "types:" { $1 = ""; types = $0 }
            tolower($1) == "suites:" { $1 = ""; suites = $0 }
            tolower($1) == "uris:" { uri = $2 }
            tolower($1) == "enabled:" { enabled = tolower($2) }
            END { if (!found) flush() }
        ' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                           if ($(i + 1) == "bookworm") print $i }' "$f"
    done
}
mirror=$(host_mirror | head -n 1)
[ -n "$mirror" ] || die "no Debian bookworm mirror found in this host's apt sources"

key=$( (cat "${BASH_SOURCE[0]}" "$here/lib.sh" "$here/guest-init"; echo "$mirror") | sha256sum | cut -c1-32)
stamp=$cache/image.stamp

image_fresh() {
    [ "$(cat "$stamp" 2>/dev/null)" = "$key" ] && [ -f "$cache/root.img" ] &&
        [ -f "$cache/vmlinuz" ] && [ -f "$cache/initrd.img" ]
}
# Running guests hold this lock shared, so a fresh image is confirmed under a shared lock too and
# guests keep running side by side. Building takes it exclusively: one builder at a time, and a
# second caller waits and then finds the finished image.
exec 9>"$cache/build.lock"
flock -s 9
image_fresh && exit 0
flock 9
image_fresh && exit 0
rm -f "$stamp"

log=$cache/build.log
: >"$log"
started=$SECONDS
step() { echo "build-image.sh: [$((SECONDS - started))s] $*"; }
fail() {
    echo "build-image.sh: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
}

rootfs=$cache/rootfs
# Never delete through a mount: release anything a killed earlier run left mounted inside.
release_mounts() {
    local m
    for m in $(findmnt -rn -o TARGET | grep -F "$rootfs/" | sort -r); do
        umount -l "$m" || true
    done
    if findmnt -rn -o TARGET | grep -qF "$rootfs/"; then
        die "cannot release mounts under $rootfs"
    fi
}
release_mounts
trap release_mounts EXIT
trap 'exit 143' TERM INT
rm -rf --one-file-system "$rootfs" "$cache/root.img.new"

step "debootstrap bookworm from $mirror (log: $log)"
# An explicit keyring makes debootstrap refuse anything whose Release signature does not verify.
debootstrap --variant=minbase --arch=amd64 --keyring="$keyring" bookworm "$rootfs" "$mirror" >>"$log" 2>&1 ||
    fail "debootstrap"

in_root() {
    chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

mount -t proc proc "$rootfs/proc"
mount -t sysfs sysfs "$rootfs/sys"
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
# No service may start inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$rootfs/usr/sbin/policy-rc.d"
chmod 755 "$rootfs/usr/sbin/policy-rc.d"
cat >"$rootfs/etc/apt/apt.conf.d/90guest" <<'EOF'
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Languages "none";
EOF
echo "deb $mirror bookworm main" >"$rootfs/etc/apt/sources.list"
# A small initrd: only what mounts an ext4 root on a virtio disk.
mkdir -p "$rootfs/etc/initramfs-tools/conf.d"
echo 'MODULES=list' >"$rootfs/etc/initramfs-tools/conf.d/guest"
printf '%s\n' virtio_pci virtio_blk ext4 crc32c_generic >>"$rootfs/etc/initramfs-tools/modules"

step "installing the kernel and 32-bit Wine in the guest root"
in_root dpkg --add-architecture i386 >>"$log" 2>&1 || fail "dpkg --add-architecture i386"
in_root apt-get update >>"$log" 2>&1 || fail "apt-get update"
in_root apt-get install -y linux-image-amd64 wine wine32:i386 >>"$log" 2>&1 ||
    fail "apt-get install"

kernel=$(ls "$rootfs"/boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || fail "no kernel in the guest root"
version=${kernel##*/vmlinuz-}
[ -f "$rootfs/boot/initrd.img-$version" ] || fail "no initrd for $version"
cp "$kernel" "$cache/vmlinuz.new"
cp "$rootfs/boot/initrd.img-$version" "$cache/initrd.img.new"

install -m 755 "$here/guest-init" "$rootfs/usr/local/sbin/guest-init"
echo guest >"$rootfs/etc/hostname"

step "trimming"
in_root apt-get clean >>"$log" 2>&1
umount "$rootfs/proc" "$rootfs/sys"
# The guest has no network and loads no modules once the initrd has mounted the root.
rm -f "$rootfs/etc/resolv.conf" "$rootfs/usr/sbin/policy-rc.d"
rm -rf "$rootfs"/var/lib/apt/lists/* "$rootfs"/var/cache/apt/* "$rootfs"/usr/share/doc/* \
    "$rootfs"/usr/share/man/* "$rootfs"/usr/share/info/* "$rootfs"/usr/share/locale/* \
    "$rootfs"/lib/modules/* "$rootfs"/boot/*
mkdir -p "$rootfs/job"

used=$(du -sm --one-file-system "$rootfs" | cut -f1)
size=$((used + used / 4 + 1024))
step "making the ${size} MiB root image (${used} MiB used)"
truncate -s "${size}M" "$cache/root.img.new"
mke2fs -q -t ext4 -L bvguest -d "$rootfs" "$cache/root.img.new" >>"$log" 2>&1 || fail "mke2fs"
rm -rf --one-file-system "$rootfs"
mv "$cache/vmlinuz.new" "$cache/vmlinuz"
mv "$cache/initrd.img.new" "$cache/initrd.img"
mv "$cache/root.img.new" "$cache/root.img"

# Creating the prefix runs 32-bit Wine, which only the guest can do: boot once, writing into the
# image itself, and keep the result.
step "first boot: creating the Wine prefix (console: $cache/prepare-console.log)"
guest_boot "$cache" prepare "$cache/prepare-console.log" 1800 off ||
    fail "the preparing boot did not finish (status $?); see $cache/prepare-console.log"
if [ "$(image_cat "$cache/root.img" /var/lib/bvguest/prepared)" != ok ]; then
    tail -n 40 "$cache/prepare-console.log" >&2
    die "the Wine prefix was not created; see $cache/prepare-console.log"
fi

echo "$key" >"$stamp"
step "guest image ready in $cache"
