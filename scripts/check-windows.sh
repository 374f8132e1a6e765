#!/usr/bin/env bash
# Checks that every source under src/ (and the generated sources of the build tree) compiles for
# Windows: Debian's MinGW-w64 cross compiler in syntax-only mode, _WIN32 in force, the Debian
# headers of the libraries made visible on a private include path. Nothing is linked or run; a
# Windows compile error (or warning, as in the -Werror build) fails the check.
#
# Usage: scripts/check-windows.sh [source files...]   (default: every .cpp under src/)
# Environment: VEXO_BUILD_DIR (default build/), VEXO_JOBS (default: all cores),
#              VEXO_MINGW_CXX (default x86_64-w64-mingw32-g++-posix).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEXO_BUILD_DIR:-$root/build}"
cxx="${VEXO_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
jobs="${VEXO_JOBS:-$(nproc)}"

if ! command -v "$cxx" >/dev/null; then
  echo "check-windows: $cxx not found (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

work="$build/windows-check"
inc="$work/include"
rm -rf "$work"
mkdir -p "$inc/SDL2"

# Only the libraries' own header folders go on the path: the cross compiler never sees
# /usr/include or /usr/include/x86_64-linux-gnu, so no Linux-only header can leak in.
link() {
  local from="$1" name="${2:-$(basename "$1")}"
  if [ ! -e "$from" ]; then
    echo "check-windows: $from is missing (run scripts/install-deps.sh)" >&2
    exit 1
  fi
  ln -s "$from" "$inc/$name"
}
link /usr/include/boost
link /usr/include/nlohmann
link /usr/include/sodium
link /usr/include/sodium.h
link /usr/include/unicode
link /usr/include/brotli
link /usr/include/x86_64-linux-gnu/curl
link /usr/include/x86_64-linux-gnu/mpg123.h
link /usr/include/x86_64-linux-gnu/fmt123.h
link /usr/include/x86_64-linux-gnu/qt6
# SDL's headers include each other by quotes, which the compiler looks up beside the real file,
# so they are copied rather than linked.
cp /usr/include/SDL2/*.h "$inc/SDL2/"
# Debian's SDL_config.h only points at the Linux build's configuration; a Windows build of SDL
# uses its own. These are the settings of SDL's Windows configuration that its public headers
# read.
cat >"$inc/SDL2/SDL_config.h" <<'EOF'
#ifndef SDL_config_h_
#define SDL_config_h_
#include "SDL_platform.h"
#define SIZEOF_VOIDP 8
#define HAVE_LIBC 1
#define HAVE_STDINT_H 1
#define HAVE_STDARG_H 1
#define HAVE_STDDEF_H 1
#define HAVE_STDIO_H 1
#define STDC_HEADERS 1
#define HAVE_STRING_H 1
#define HAVE_WCHAR_H 1
#define HAVE_CTYPE_H 1
#define HAVE_MATH_H 1
#define HAVE_LIMITS_H 1
#define HAVE_FLOAT_H 1
#define HAVE_SIGNAL_H 1
#define SDL_AUDIO_DRIVER_WASAPI 1
#define SDL_AUDIO_DRIVER_DSOUND 1
#define SDL_THREAD_GENERIC_COND_SUFFIX 1
#define SDL_THREAD_WINDOWS 1
#define SDL_TIMER_WINDOWS 1
#endif
EOF

# The definitions a Windows build gets from Qt's CMake targets, and the project's warning flags
# as the -Werror build uses them.
{
  echo "-fsyntax-only -std=c++23"
  echo "-DUNICODE -D_UNICODE -DWIN32 -DWIN64 -DMINGW_HAS_SECURE_API=1"
  echo "-Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Werror"
  echo "-I$root/src"
  # Sources that include their own moc output ("x.moc") find it in the build's autogen folders.
  find "$build/src" -type d -path '*_autogen/include' -printf '-I%p\n' 2>/dev/null || true
  echo "-isystem $inc -isystem $inc/SDL2 -isystem $inc/qt6"
  for m in QtCore QtGui QtWidgets QtNetwork QtWebEngineCore QtWebEngineWidgets QtWebChannel; do
    echo "-isystem $inc/qt6/$m"
  done
} >"$work/flags.rsp"

if [ $# -gt 0 ]; then
  files=("$@")
else
  # Largest first, so that no long file starts last and keeps one core busy alone at the end.
  mapfile -t files < <(find "$root/src" -name '*.cpp' -printf '%s %p\n' | sort -rn | cut -d' ' -f2-)
  # Generated sources (build settings, packed pages) exist once the build tree was configured.
  mapfile -t generated < <(find "$build" -path "$work" -prune -o -path '*/generated/*.cpp' -print | sort)
  if [ ${#generated[@]} -eq 0 ]; then
    echo "check-windows: no generated sources under $build (run scripts/build.sh first)" >&2
    exit 1
  fi
  files+=("${generated[@]}")
fi

# One compiler per file, in parallel; each prints its messages in one piece.
status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  out=$("$0" @"$1" "$2" 2>&1); rc=$?
  [ -z "$out" ] || printf "%s\n" "$out"
  [ $rc -eq 0 ] || printf "check-windows: FAILED %s\n" "$2"
  exit $rc' "$cxx" "$work/flags.rsp" || status=$?

if [ $status -ne 0 ]; then
  echo "check-windows: the Windows build does not compile (see above)" >&2
  exit 1
fi
echo "check-windows: ${#files[@]} files compile for Windows"
