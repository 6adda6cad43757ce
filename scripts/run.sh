#!/bin/bash
# Builds cloudctrl and the stand-in backend of tools/ and runs the demo (scripts/demo.sh): the
# whole backend and the service on loopback in a temporary directory, driven through its run
# stages, sent a "ping" and a "saveAndShutdown". Ends by itself, after --time SECONDS (default
# 60) or on Ctrl-C, and leaves no process or socket file behind.
#   scripts/run.sh [--time SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only what the demo runs, not the tests that share the build tree.
bash scripts/build.sh native demo
exec bash scripts/demo.sh --build build-native "$@"
