#!/usr/bin/env bash
# Starts a Windows program under Wine for ctest. Wine now and then fails to
# start a program at all ("ShellExecuteEx failed"); that start alone is
# tried again, up to three times. A program that started and failed is a
# failure, reported as it came.
set -u
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for try in 1 2 3; do
  wine "$@" 2>"$errors"
  status=$?
  if ((status == 0)) || ! grep -q "ShellExecuteEx failed" "$errors"; then
    break
  fi
  echo "wine could not start $1 (try $try of 3)" >&2
done
cat "$errors" >&2
exit "$status"
