#!/bin/bash
# Builds cloudctrl and runs it in the foreground. Ctrl-C (SIGINT) stops it with exit code 0.
# Its log lines go to syslog (journalctl -t cloudctrl, or /var/log/syslog).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh native
echo "run: starting build-native/cloudctrl/cloudctrl; stop it with Ctrl-C"
exec build-native/cloudctrl/cloudctrl "$@"
