#!/usr/bin/env bash
# Runs a command inside network and mount namespaces of its own (started by the caller with
# `new_namespaces.sh -n -m`, as root or as root of a user namespace of its own): loopback up, a
# veth pair holding documentation addresses so that name resolution works at all (nothing is
# routed anywhere), and a private hosts file that maps the given hosts to 127.0.0.1. Nothing of
# the machine is changed. Started as the first process of a PID namespace of its own
# (`unshare -p -f`), it ends every process the command left behind politely before it ends
# itself, so that they can tidy up (an X server removes its display lock and socket from /tmp);
# everything still left is killed with the namespace.
#
# The test must leave the user's home as it found it. Inside the namespace the home is seen
# through an overlay whose changes land in a folder of this script's, while the test's own folders
# below the home (the source tree this script is in, the folder it is started in, which CTest
# makes the build folder, and TMPDIR) are bound back over it as they are. Once the command is done,
# anything the overlay caught fails the run and is named; the real home never sees it. Processes
# outside the namespace may change the home meanwhile: the overlay sees only the test's writes.
#
# The machine's shared temporary folders (/tmp, /var/tmp) and its shared-memory folder (/dev/shm)
# are private to the namespace: each is an empty folder of a memory file system of the namespace's
# own, with the test's folders lying below it (those above, the home and this script's scratch
# folder) bound back as they are. Whatever the command leaves there, by whatever name, goes with
# the namespace, and BV_E2E_PRIVATE_FOLDERS names them (separated by spaces) for a test that looks
# through them.
# Usage: in_namespace.sh <host>[,<host>...] <command...>
set -euo pipefail
hosts=$1
shift

# Debian has ip in /usr/bin, others only in /sbin, which an ordinary user's PATH leaves out.
ip=$(PATH=$PATH:/usr/sbin:/sbin command -v ip) || { echo "in_namespace.sh: no ip" >&2; exit 1; }
"$ip" link set lo up
"$ip" link add bv-e2e0 type veth peer name bv-e2e1
"$ip" addr add 192.0.2.1/24 dev bv-e2e0
"$ip" addr add 192.0.2.2/24 dev bv-e2e1
"$ip" link set bv-e2e0 up
"$ip" link set bv-e2e1 up

scratch=$(mktemp -d /tmp/bv-e2e-ns.XXXXXX)
home=""
placed=()
staging=""
cleanup() {
    # The private folders go first, the last placed first: below them the scratch folder and the
    # home show at their real paths again.
    for ((i = ${#placed[@]} - 1; i >= 0; i--)); do
        umount -R -l "${placed[$i]}" 2>/dev/null || true
    done
    [ -z "$staging" ] || umount -R -l "$staging" 2>/dev/null || true
    [ -z "$home" ] || umount -R -l "$home" 2>/dev/null || true
    # The real folders were bound under the scratch folder only for a moment; should one still be
    # there, the scratch folder stays rather than anything of them going with it.
    if findmnt -rn -o TARGET | grep -q "^$scratch/"; then
        echo "in_namespace.sh: $scratch still holds a mount; left in place" >&2
    else
        rm -rf "$scratch"
    fi
}
trap cleanup EXIT
{
    printf '127.0.0.1 localhost\n::1 localhost\n'
    for host in ${hosts//,/ }; do
        printf '127.0.0.1 %s\n' "$host"
    done
} > "$scratch/hosts"
mount --bind "$scratch/hosts" /etc/hosts

# The home under an overlay, unless there is none to keep or it lies inside a folder of the test.
real_home=$(cd "${HOME:-/nonexistent}" 2>/dev/null && pwd -P) || real_home=""
own=("$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)" "$(pwd -P)")
if [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ]; then
    own+=("$(cd "$TMPDIR" && pwd -P)")
fi
for folder in "${own[@]}"; do
    case "$real_home/" in
    "$folder"/*) real_home="" ;;
    esac
done
if [ -n "$real_home" ] && [ "$real_home" != / ]; then
    mkdir "$scratch/upper" "$scratch/work" "$scratch/kept"
    chmod --reference="$real_home" "$scratch/upper"
    # The test's folders below the home, held here while the overlay covers their paths.
    kept=()
    for folder in "${own[@]}"; do
        case "$folder" in
        "$real_home"/*)
            mkdir "$scratch/kept/${#kept[@]}"
            mount --rbind "$folder" "$scratch/kept/${#kept[@]}"
            kept+=("$folder")
            ;;
        esac
    done
    # Root of the first user namespace keeps the overlay's own records in trusted.* attributes;
    # root of any other may only use user.* ones.
    overlay="lowerdir=$real_home,upperdir=$scratch/upper,workdir=$scratch/work"
    read -r inside outside count _ </proc/self/uid_map
    [ "$inside $outside $count" = "0 0 4294967295" ] || overlay+=",userxattr"
    if ! mount -t overlay bv-e2e-home -o "$overlay" "$real_home"; then
        echo "in_namespace.sh: cannot watch the home folder $real_home through an overlay" >&2
        exit 1
    fi
    home=$real_home
    for i in "${!kept[@]}"; do
        mount --rbind "$scratch/kept/$i" "${kept[$i]}"
        umount -R "$scratch/kept/$i"
        rmdir "$scratch/kept/$i"
    done
fi

# The private folders are made in a staging file system in the scratch folder, while the real
# folders can still be reached, and then placed over the shared ones, /tmp (which holds the scratch
# folder and so the staging one) last.
keep=("$scratch" "${own[@]}")
[ -z "$real_home" ] || keep+=("$real_home")
staging=$scratch/private
mkdir "$staging"
mount -t tmpfs -o mode=0700 bv-e2e-private "$staging"
private=()
staged=()
for shared in /dev/shm /var/tmp /tmp; do
    real=$(cd "$shared" 2>/dev/null && pwd -P) || continue
    for done_already in "${private[@]}"; do
        [ "$done_already" != "$real" ] || continue 2
    done
    mkdir -m 1777 "$staging/${#private[@]}"
    below=()
    for folder in "${keep[@]}"; do
        case "$folder/" in
        "$real"/?*) below+=("$folder") ;;
        esac
    done
    for folder in "${below[@]}"; do
        # A folder below another one kept comes with that one.
        for other in "${below[@]}"; do
            case "$folder/" in
            "$other"/?*) continue 2 ;;
            esac
        done
        place="$staging/${#private[@]}${folder#"$real"}"
        mkdir -p "$place"
        if [ "$folder" = "$scratch" ]; then
            # Without the staging file system mounted in it.
            mount --bind "$folder" "$place"
        else
            mount --rbind "$folder" "$place"
        fi
    done
    staged+=("$staging/${#private[@]}")
    private+=("$real")
done
for i in "${!private[@]}"; do
    mount --rbind "${staged[$i]}" "${private[$i]}"
    placed+=("${private[$i]}")
done
export BV_E2E_PRIVATE_FOLDERS="${private[*]}"

status=0
"$@" || status=$?

if [ $$ -eq 1 ]; then
    # Only this namespace's processes exist here, all of them the command's.
    kill -TERM -1 2>/dev/null || true
    for _ in $(seq 100); do
        left=0
        for stat in /proc/[0-9]*/stat; do
            # "<pid> (<name>) <state> ...": the name may hold spaces and parentheses of its own.
            read -r line 2>/dev/null <"$stat" || continue
            rest=${line##*) }
            if [ "${line%% *}" != 1 ] && [ "${rest%% *}" != Z ]; then
                left=1
            fi
        done
        [ $left -eq 0 ] && break
        sleep 0.1
    done
fi

if [ -n "$home" ]; then
    # What the overlay holds: a file written, made or removed (a removal leaves a mark), or a
    # folder made or changed; folders above such a change are only its path. The first 20 are
    # named (the rest of the list is cut off, which the pipe may report).
    changed=$(cd "$scratch/upper" && find . -mindepth 1 \( ! -type d -o -empty \) -printf '%P\n' |
        sort | head -n 20) || true
    if [ -n "$changed" ]; then
        echo "in_namespace.sh: the test changed the home folder $home:" >&2
        printf '%s\n' "$changed" | sed 's/^/  /' >&2
        status=1
    fi
fi
exit $status
