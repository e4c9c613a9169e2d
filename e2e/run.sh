#!/usr/bin/env bash
# Runs the browser tests of the control page against a build directory:
#   e2e/run.sh BUILD_DIR      (or QUENVAR_BUILD_DIR=BUILD_DIR e2e/run.sh)
# Needs BUILD_DIR/quenvar and BUILD_DIR/standins/*, Debian's chromium (or
# CHROMIUM=/path/to/chromium) and node 20 or newer. Screenshots are left in
# BUILD_DIR/e2e-screenshots/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-${QUENVAR_BUILD_DIR:-}}"
if [[ -z "$build" || ! -x "$build/quenvar" ]]; then
  echo "usage: e2e/run.sh BUILD_DIR (a build directory holding quenvar)" >&2
  exit 2
fi
QUENVAR_BUILD_DIR="$(cd "$build" && pwd)"
export QUENVAR_BUILD_DIR
if [[ ! -d "$here/node_modules/playwright-core" || ! -d "$here/node_modules/axe-core" ]]; then
  (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent >/dev/null)
fi
rm -rf "$QUENVAR_BUILD_DIR/e2e-screenshots"
cd "$here"
exec node --test ./*.test.mjs
