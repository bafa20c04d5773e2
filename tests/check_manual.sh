#!/bin/sh
# The manual page renders without a single warning.
#   check_manual.sh PAGE
set -eu
if ! command -v man >/dev/null 2>&1; then
  echo "skipped: man is not installed (Debian package man-db)"
  exit 77  # CTest's skip code for this test
fi
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
           man --warnings -l "$1" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings" >&2
  exit 1
fi
echo "$1: renders without warnings"
