#!/usr/bin/env bash
# Runs the page-script tests in Debian's Chromium. Installs the pinned test dependencies from
# package-lock.json first when they are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")"
for tool in node npm; do
    command -v "$tool" >/dev/null || { echo "shellpage: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/chromium ]; then
    echo "shellpage: /usr/bin/chromium is missing; run scripts/install-deps" >&2
    exit 1
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
fi
exec node --test --test-concurrency=1 \
    --test-reporter=tap --test-reporter-destination=stdout \
    --test-reporter=./summary-reporter.mjs --test-reporter-destination=stdout
