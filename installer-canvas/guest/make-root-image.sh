#!/usr/bin/env bash
# Turns the installed guest root into the guest's boot files, run by build-image.sh through
# mmdebstrap once every package is in, as root (or as root of mmdebstrap's user namespace, where
# the root's files have their right owners), from a copy that mmdebstrap hands into
# <root>/bvguest-in with guest-init (root of the user namespace may not read the caller's
# folders, a 0700 home among them):
#
#   make-root-image.sh <root>
#
# Leaves root.img (ext4), vmlinuz and initrd.img in <root>/bvguest-out, which is not in the image;
# build-image.sh has mmdebstrap hand them out (as root of the user namespace, this step may not
# write to the caller's folders). Changes the root itself, which mmdebstrap throws away afterwards.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${1:?}
if [ ! -d "$root" ] || [ "$(cd "$root" && pwd)" = / ]; then
    echo "make-root-image.sh: bad root $root" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

echo "make-root-image.sh: a small initrd, only what mounts an ext4 root on a virtio disk"
printf '%s\n' virtio_pci virtio_blk ext4 crc32c_generic >>"$root/etc/initramfs-tools/modules"
in_root update-initramfs -u -k all

kernel=$(find "$root/boot" -maxdepth 1 -name "vmlinuz-*" | sort -V | tail -n 1)
[ -n "$kernel" ] || { echo "make-root-image.sh: no kernel in the guest root" >&2; exit 1; }
version=${kernel##*/vmlinuz-}
[ -f "$root/boot/initrd.img-$version" ] ||
    { echo "make-root-image.sh: no initrd for $version" >&2; exit 1; }
cp "$kernel" "$work/vmlinuz"
cp "$root/boot/initrd.img-$version" "$work/initrd.img"

install -m 755 "$here/guest-init" "$root/usr/local/sbin/guest-init"
echo guest >"$root/etc/hostname"

echo "make-root-image.sh: trimming"
# The guest has no network and loads no modules once the initrd has mounted the root.
rm -f "$root/etc/resolv.conf"
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/* "$root"/usr/share/doc/* \
    "$root"/usr/share/man/* "$root"/usr/share/info/* "$root"/usr/share/locale/* \
    "$root"/lib/modules/* "$root"/boot/* "$root/bvguest-in"
mkdir -p "$root/job"

used=$(du -sm --one-file-system "$root" | cut -f1)
size=$((used + used / 4 + 1024))
echo "make-root-image.sh: making the ${size} MiB root image (${used} MiB used)"
truncate -s "${size}M" "$work/root.img"
# mmdebstrap has /proc, /sys and /dev mounted inside the root: they are let go in a mount
# namespace of this step's own, so that the image holds the root's own files only and
# mmdebstrap's mounts stay as they are.
# shellcheck disable=SC2016
unshare -m --propagation private bash -c '
    set -euo pipefail
    # Letting go of a mount lets go of those below it too: what is gone already may fail.
    findmnt -rn -o TARGET | grep -F "$1/" | sort -ru | while read -r m; do
        umount -l "$m" 2>/dev/null || true
    done
    if findmnt -rn -o TARGET | grep -qF "$1/"; then
        echo "make-root-image.sh: cannot let go of the mounts inside $1" >&2
        exit 1
    fi
    mke2fs -q -t ext4 -L bvguest -d "$1" "$2"
' make-root-image "$root" "$work/root.img"
mkdir "$root/bvguest-out"
mv "$work/root.img" "$work/vmlinuz" "$work/initrd.img" "$root/bvguest-out/"
