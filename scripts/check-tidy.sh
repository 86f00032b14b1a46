#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy (tests/.clang-tidy for the
# tests) over every source of the project that a build compiled, and fails on
# any finding. BUILD_DIR is a configured build with compile_commands.json
# (the linux and sanitize presets write one); further arguments go to each
# clang-tidy call, e.g. --checks='clang-analyzer-*' for the static analyzer.
# JOBS sets how many clang-tidy processes run at once (default: one per core).
#
#   check-tidy.sh BUILD_DIR [CLANG-TIDY-OPTION...]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [CLANG-TIDY-OPTION...]" >&2
    exit 2
fi
build=$1
shift
if [ ! -f "$build/compile_commands.json" ]; then
    echo "$0: $build/compile_commands.json is missing: configure that build first" >&2
    exit 1
fi

# The project's own sources of the build, not GoogleTest's or generated ones.
sources=$(python3 - "$build/compile_commands.json" "$PWD" <<'PYTHON'
import json, os, sys
commands, root = sys.argv[1], sys.argv[2] + os.sep
build = os.path.realpath(os.path.dirname(commands)) + os.sep
files = set()
for entry in json.load(open(commands)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root) and not path.startswith(build) and "/build/" not in path[len(root) - 1:]:
        files.add(os.path.relpath(path, root))
print("\n".join(sorted(files)))
PYTHON
)
echo "clang-tidy: $(echo "$sources" | wc -l) sources of $build ($(clang-tidy --version | grep -o 'version [0-9.]*'))"
# Findings go to standard output. Of what each clang-tidy prints on standard
# error, the count of warnings it read in its files is left out.
tidy() {
    set -o pipefail
    { clang-tidy "$@" 2>&1 1>&3 3>&- |
        { grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true; } >&2; } 3>&1
}
export -f tidy
echo "$sources" | xargs -d '\n' -n 4 -P "${JOBS:-$(nproc)}" \
    bash -c 'tidy "$@"' tidy -p "$build" --quiet "$@"
