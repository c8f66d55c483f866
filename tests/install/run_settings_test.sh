#!/usr/bin/env bash
# scripts/run's build settings: the defaults make a new build folder, a -D setting given once
# stays for later runs without it, and a run whose settings the cache already holds does not
# configure again. scripts/run runs from a copy of itself beside a stand-in for install-deps, with
# a stand-in cmake that records each call and keeps a cache as CMake does (the last value of a name
# wins, every other value stays).
# Usage: run_settings_test.sh <source folder>
set -euo pipefail
source=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/bv-run-settings-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tree/scripts" "$root/bin"
cp "$source/scripts/run" "$root/tree/scripts/run"
printf '#!/usr/bin/env bash\nexit 0\n' >"$root/tree/scripts/install-deps"
cat >"$root/bin/cmake" <<'STANDIN'
#!/usr/bin/env bash
set -euo pipefail
echo "$*" >>"$CALLS"
if [ "$1" = "--build" ]; then
    printf '#!/usr/bin/env bash\nexit 0\n' >"$2/brelvanta_vkm_desktop"
    chmod +x "$2/brelvanta_vkm_desktop"
    exit 0
fi
build=$4
mkdir -p "$build"
touch "$build/CMakeCache.txt" "$build/build.ninja"
for arg in "$@"; do
    case "$arg" in
        -D*)
            setting=${arg#-D}
            name=${setting%%=*}
            name=${name%%:*}
            grep -v "^$name:" "$build/CMakeCache.txt" >"$build/cache.new" || true
            echo "$name:STRING=${setting#*=}" >>"$build/cache.new"
            mv "$build/cache.new" "$build/CMakeCache.txt"
            ;;
    esac
done
STANDIN
chmod +x "$root/bin/cmake"
export CALLS=$root/calls PATH=$root/bin:$PATH

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Runs scripts/run with the arguments; prints the configure call it made, or "none".
configure_of() {
    : >"$CALLS"
    (cd "$root/tree" && bash scripts/run "$@" >/dev/null)
    grep -- '^-S ' "$CALLS" || echo none
}

cached() { grep "^$1:" "$root/tree/build/run/CMakeCache.txt" | sed 's/^[^=]*=//'; }

# Each row: the arguments of one run (| between them), whether it configures, and the build type
# the cache then holds.
while IFS=';' read -r arguments expected build_type; do
    IFS='|' read -r -a args <<<"$arguments"
    got=$(configure_of "${args[@]+"${args[@]}"}")
    [ "$got" = none ] || got=configure
    [ "$got" = "$expected" ] || fail "scripts/run ${args[*]}: $got, expected $expected"
    [ "$(cached CMAKE_BUILD_TYPE)" = "$build_type" ] ||
        fail "scripts/run ${args[*]}: build type $(cached CMAKE_BUILD_TYPE)"
done <<'ROWS'
-DCMAKE_BUILD_TYPE=Release;configure;Release
;none;Release
-DCMAKE_BUILD_TYPE=Release;none;Release
--some-program-argument;none;Release
-DCMAKE_BUILD_TYPE:STRING=Release|-DBV_BUILD_TESTS=OFF;none;Release
-DBV_WORKSPACE_HOST=workspace.example.com;configure;Release
;none;Release
-DCMAKE_BUILD_TYPE=Debug;configure;Debug
ROWS
[ "$(cached BV_WORKSPACE_HOST)" = workspace.example.com ] || fail "workspace host lost"
[ "$(cached BV_BUILD_TESTS)" = OFF ] || fail "tests turned on"

# A new build folder takes every default.
rm -rf "$root/tree/build"
got=$(configure_of)
expected="-S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBV_BUILD_TESTS=OFF"
expected+=" -DBV_BUILD_INSTALLER_CANVAS=OFF"
[ "$got" = "$expected" ] || fail "a new build folder configured '$got'"
echo "passed: run_settings"
