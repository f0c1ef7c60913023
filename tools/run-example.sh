#!/usr/bin/env bash
# Runs the bundled example with the rukrun of BUILD_DIR in a scratch copy
# of examples/hello and prints the Log.txt it wrote.
# Usage: tools/run-example.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
example=hello.IN

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ruk-example-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -R "$source_dir/examples/hello/." "$scratch/"

status=0
"$build_dir/rukrun" "$scratch/$example" || status=$?
echo "---- Log.txt ($example, exit code $status) ----"
cat "$scratch/Log.txt" 2>/dev/null || echo "(no Log.txt was written)"
exit "$status"
