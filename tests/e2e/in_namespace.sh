#!/usr/bin/env bash
# Runs a command inside network and mount namespaces of its own (started by the caller with
# `unshare -n -m`): loopback up, a veth pair holding documentation addresses so that name
# resolution works at all (nothing is routed anywhere), and a private hosts file that maps the
# given hosts to 127.0.0.1. Nothing of the machine is changed.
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

"$@"
