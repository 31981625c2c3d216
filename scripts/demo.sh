#!/usr/bin/env bash
# demo.sh - install what is needed, build, and run the demo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
echo "(the demo is not written yet)"
