#!/usr/bin/env bash
# Builds, once, the emulated Debian guest in which the 32-bit plug-in and its test host run under
# real 32-bit Wine (this host cannot execute 32-bit code, and must not gain the i386 architecture).
#
#   build-image.sh <cache-dir>
#
# Leaves in <cache-dir>: root.img (ext4, Debian 12 minbase + wine32 + a ready Wine prefix),
# vmlinuz, initrd.img and image.stamp. A later call with the same scripts and mirror returns at
# once; a changed script rebuilds. Needs the network only for the Debian mirror this host's apt
# already uses, and no display or standard input. Runs as root or as an ordinary user: mmdebstrap
# builds the guest root in a user namespace of its own then (the user's subordinate ids from
# /etc/subuid and /etc/subgid, which Debian's adduser gives every user); a user who has none gets
# exit status 77 and the reason, so that a test skips rather than fails for who runs it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
# What the caller left open is no business of the tools started here (lib.sh says why).
close_inherited_descriptors

die() {
    echo "build-image.sh: $*" >&2
    exit 1
}
cannot_here() {
    echo "build-image.sh: cannot build the guest as this user: $*" >&2
    exit 77
}

[ $# -eq 1 ] || die "usage: build-image.sh <cache-dir>"
for tool in mmdebstrap gpgv qemu-system-x86_64 mke2fs debugfs flock unshare findmnt fallocate; do
    command -v "$tool" >/dev/null || die "missing $tool (run scripts/install-deps)"
done
if [ "$(id -u)" -ne 0 ]; then
    command -v newuidmap >/dev/null && command -v newgidmap >/dev/null ||
        die "missing newuidmap (run scripts/install-deps)"
    user=$(id -un)
    grep -q "^$user:" /etc/subuid && grep -q "^$user:" /etc/subgid ||
        cannot_here "$user has no subordinate user and group ids in /etc/subuid and /etc/subgid" \
            "(usermod --add-subuids and --add-subgids give them), which an ordinary user needs" \
            "to make a root file system"
    unshare -r true 2>/dev/null || cannot_here "this system refuses user namespaces to $user"
fi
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

key=$( (cat "${BASH_SOURCE[0]}" "$here/lib.sh" "$here/make-root-image.sh" "$here/guest-init"; echo "$mirror") | sha256sum | cut -c1-32)
stamp=$cache/image.stamp

image_fresh() {
    [ "$(cat "$stamp" 2>/dev/null)" = "$key" ] && [ -f "$cache/root.img" ] &&
        [ -f "$cache/vmlinuz" ] && [ -f "$cache/initrd.img" ]
}
# Running guests hold this lock shared, so a fresh image is confirmed under a shared lock too and
# guests keep running side by side. Building takes it exclusively: one builder at a time, and a
# second caller waits and then finds the finished image. The emulator that writes into the image
# holds the lock with this script; mmdebstrap is started without it.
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

rm -f "$cache/root.img.new" "$cache/vmlinuz.new" "$cache/initrd.img.new"
trap 'exit 143' TERM INT

step "mmdebstrap bookworm from $mirror (log: $log)"
# An explicit keyring makes apt refuse anything whose Release signature does not verify. i386 is
# added inside the guest root only. The root is made into the boot files by make-root-image.sh,
# run by mmdebstrap once everything is installed, still inside the namespace where the root's
# owners are right; mmdebstrap hands that script in and the files out (into this folder: plain names, whatever
# the cache's path). mmdebstrap itself keeps nothing (the null format), so its cleanup is skipped.
# The initrd config is written before the kernel is installed, so the first initrd is small.
# shellcheck disable=SC2016
(cd "$cache" && mmdebstrap --variant=minbase \
    --architectures=amd64,i386 --keyring="$keyring" --format=null --skip=cleanup \
    --aptopt='APT::Install-Recommends "false"' --aptopt='APT::Install-Suggests "false"' \
    --aptopt='Acquire::Languages "none"' \
    --include=linux-image-amd64,wine,wine32:i386 \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" &&
        echo MODULES=list >"$1/etc/initramfs-tools/conf.d/guest"' \
    --customize-hook='mkdir "$1/bvguest-in"' \
    --customize-hook="upload $here/make-root-image.sh /bvguest-in/make-root-image.sh" \
    --customize-hook="upload $here/guest-init /bvguest-in/guest-init" \
    --customize-hook='bash "$1/bvguest-in/make-root-image.sh" "$1"' \
    --customize-hook='download /bvguest-out/vmlinuz vmlinuz.new' \
    --customize-hook='download /bvguest-out/initrd.img initrd.img.new' \
    --customize-hook='download /bvguest-out/root.img root.img.new' \
    bookworm /dev/null "$mirror") 9>&- >>"$log" 2>&1 || fail "mmdebstrap"
# Handed out in full: the image's unused blocks become holes again.
fallocate --dig-holes "$cache/root.img.new"
mv "$cache/vmlinuz.new" "$cache/vmlinuz"
mv "$cache/initrd.img.new" "$cache/initrd.img"
mv "$cache/root.img.new" "$cache/root.img"

# Creating the prefix runs 32-bit Wine, which only the guest can do: boot once, writing into the
# image itself, and keep the result.
step "first boot: creating the Wine prefix (console: $cache/prepare-console.log)"
guest_boot_retried build-image.sh "$cache" prepare "$cache/prepare-console.log" 1800 off
[ "$guest_status" -eq 0 ] ||
    fail "the preparing boot did not finish (status $guest_status); see $cache/prepare-console.log"
if [ "$(image_cat "$cache/root.img" /var/lib/bvguest/prepared)" != ok ]; then
    tail -n 40 "$cache/prepare-console.log" >&2
    die "the Wine prefix was not created; see $cache/prepare-console.log"
fi

echo "$key" >"$stamp"
step "guest image ready in $cache"
