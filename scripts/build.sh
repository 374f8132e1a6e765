#!/usr/bin/env bash
# Configures and builds into build/ (Ninja). Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${VEXO_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build -j "$jobs"
