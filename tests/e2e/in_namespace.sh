#!/usr/bin/env bash
# Runs a command inside network and mount namespaces of its own (started by the caller with
# `new_namespaces.sh -n -m`, as root or as root of a user namespace of its own): loopback up, a
# veth pair holding documentation addresses so that name resolution works at all (nothing is
# routed anywhere), and a private hosts file that maps the given hosts to 127.0.0.1. Nothing of
# the machine is changed. Started as the first process of a PID namespace of its own
# (`unshare -p -f`), it ends every process the command left behind politely before it ends
# itself, so that they can tidy up (an X server removes its display lock and socket from /tmp);
# everything still left is killed with the namespace.
# Usage: in_namespace.sh <host>[,<host>...] <command...>
set -euo pipefail
hosts=$1
shift

ip link set lo up
ip link add bv-e2e0 type veth peer name bv-e2e1
ip addr add 192.0.2.1/24 dev bv-e2e0
ip addr add 192.0.2.2/24 dev bv-e2e1
ip link set bv-e2e0 up
ip link set bv-e2e1 up

scratch=$(mktemp -d /tmp/bv-e2e-ns.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
{
    printf '127.0.0.1 localhost\n::1 localhost\n'
    for host in ${hosts//,/ }; do
        printf '127.0.0.1 %s\n' "$host"
    done
} > "$scratch/hosts"
mount --bind "$scratch/hosts" /etc/hosts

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
exit $status
