#!/usr/bin/env bash
# Compiler launcher of the header check: runs the check's compile with its
# output (a precompiled header, tens of megabytes that nothing reads) sent to
# /dev/null, and leaves an empty file in its place for the build to see. The
# precompiled header of the external headers, which the checks read, is
# written where the build puts it.
set -euo pipefail
args=()
out=
while [ $# -gt 0 ]; do
  if [ "$1" = -o ] && [ $# -ge 2 ] && [[ "$2" != *.pch ]]; then
    out=$2
    args+=(-o /dev/null)
    shift 2
  else
    args+=("$1")
    shift
  fi
done
"${args[@]}"
if [ -n "$out" ]; then : >"$out"; fi
