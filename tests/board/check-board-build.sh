#!/usr/bin/env bash
# The sketch must build unchanged for the board: compiles every tab, the launcher and the libraries
# with the Cortex-M4F cross compiler against our platform headers, as the board's build does (C++11
# with GNU extensions, no exceptions, no RTTI), and checks that nothing in them asks for the heap or
# for exception or type-information support.
# Usage: check-board-build.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
compiler=arm-none-eabi-g++
if ! command -v "$compiler" >/dev/null; then
  echo "check-board-build: $compiler not found (scripts/install-deps installs it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -std=gnu++11 -fno-exceptions
       -fno-rtti -Os -Wall -Wextra -Werror -I"$source_dir/platform/include")
for library in "$source_dir"/libraries/*/; do
  flags+=(-I"$library")
done

shopt -s nullglob
sources=("$source_dir"/tavrel/*.cpp "$source_dir"/libraries/*/*.cpp)
objects=()
for source in "${sources[@]}"; do
  object="$work/$(basename "$(dirname "$source")")_$(basename "$source").o"
  "$compiler" "${flags[@]}" -c "$source" -o "$object"
  objects+=("$object")
done
# The main tab is an .ino: the sketch builder puts the core header in front of it.
"$compiler" "${flags[@]}" -x c++ -include Energia.h -c "$source_dir/tavrel/tavrel.ino" \
  -o "$work/tavrel.ino.o"
objects+=("$work/tavrel.ino.o")

forbidden='^(malloc|calloc|realloc|free|_Znw[jm].*|_Zna[jm].*|_Zdl.*|_Zda.*|__cxa_throw|__cxa_allocate_exception|__gxx_personality_v0|__dynamic_cast|_ZTI.*)$'
bad=$(arm-none-eabi-nm -u "${objects[@]}" | awk '{print $NF}' | grep -E "$forbidden" | sort -u || true)
if [[ -n "$bad" ]]; then
  echo "check-board-build: the sketch needs what the board does not give it:" $bad
  exit 1
fi
echo "check-board-build: ${#objects[@]} objects built for the Cortex-M4F; no heap, exceptions or RTTI"
