#!/usr/bin/env bash
# Runs the page-script tests in Debian's Chromium. Installs the pinned test dependencies from
# package-lock.json first when they are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")"
for tool in node npm python3; do
    command -v "$tool" >/dev/null || { echo "shellpage: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/chromium ]; then
    echo "shellpage: /usr/bin/chromium is missing; run scripts/install-deps" >&2
    exit 1
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    # npm keeps its download cache in this project's own cache folder, not in ~/.npm.
    npm ci --no-audit --no-fund --cache "${XDG_CACHE_HOME:-$HOME/.cache}/brelvanta-gym-desktop/npm"
fi
# One test file at a time: the files share one Chromium. Node releases before 20.10 run files one
# at a time anyway and do not know the flag.
concurrency=()
if node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a==20&&b>=10)?0:1)'; then
    concurrency=(--test-concurrency=1)
fi
# Node and Chromium run with a home and XDG folders of their own (Chromium writes its crash
# reports' folders and GTK's settings there), removed afterwards with anything left running.
exec python3 ../e2e/own_folders.py node --test "${concurrency[@]}" \
    --test-reporter=tap --test-reporter-destination=stdout \
    --test-reporter=./summary-reporter.mjs --test-reporter-destination=stdout
