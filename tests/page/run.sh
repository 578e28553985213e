#!/usr/bin/env bash
# Runs the page tests in Debian's Chromium with node's test runner; its summary ends the output.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# Each test bounds its own waits; this bounds a test that hangs for any other reason.
exec node --test --test-timeout=300000 "$@"
