#!/usr/bin/env bash
# Runs the dashboard's browser tests (and the formatting unit tests) with
# Node's test runner against the Corvane binary named by CORVANE_BIN.
# The dashboard's npm packages (web/node_modules) must be installed; the
# CMake build does that.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [[ -z "${CORVANE_BIN:-}" || ! -x "${CORVANE_BIN}" ]]; then
  echo "run.sh: CORVANE_BIN must name the built corvane executable" >&2
  exit 2
fi
if [[ ! -d "$root/web/node_modules/playwright-core" ]]; then
  echo "run.sh: web/node_modules is missing; build the dashboard first (npm ci in web/)" >&2
  exit 2
fi
chromium="${CORVANE_CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x "$chromium" ]]; then
  echo "run.sh: $chromium is missing (apt-get install chromium)" >&2
  exit 2
fi

cd "$here"
# One file at a time: each starts its own server and browser, and the
# machine is small.
exec node --test --test-concurrency=1 --test-reporter=spec \
  format.test.mjs usage-data.test.mjs dashboard.test.mjs pools.test.mjs usage.test.mjs \
  lease-pages.test.mjs big-list.test.mjs screenshots.test.mjs live.test.mjs a11y.test.mjs
