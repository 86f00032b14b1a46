#!/usr/bin/env bash
# Holds every C and C++ source that git tracks to .clang-format: prints
# clang-format's report for each place that differs and fails when there is
# one. With --fix it formats those files in place instead.
#
#   check-format.sh          check (what the test command runs)
#   check-format.sh --fix    format the tree
set -euo pipefail
cd "$(dirname "$0")/.."

sources() {
    git ls-files -z -- '*.cpp' '*.h' '*.c'
}

case ${1:-} in
    --fix)
        sources | xargs -0 clang-format -i
        ;;
    "")
        echo "clang-format --dry-run -Werror: $(sources | tr -cd '\0' | wc -c) files" \
             "($(clang-format --version))"
        sources | xargs -0 clang-format --dry-run -Werror
        ;;
    *)
        echo "usage: $0 [--fix]" >&2
        exit 2
        ;;
esac
