#!/usr/bin/env bash
# Formats the project's own tracked C++ sources in place with the repository's
# .clang-format. Vendored code (third_party, node_modules) is left alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
clang_format="${CLANG_FORMAT:-clang-format}"
git ls-files -z -- '*.cpp' '*.h' \
    ':(exclude)third_party/**' ':(exclude)**/node_modules/**' ':(exclude)tests/fixtures/node_modules/**' \
    | xargs -0 --no-run-if-empty "$clang_format" -i --style=file
