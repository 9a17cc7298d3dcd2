#!/usr/bin/env bash
# Fails when the target image links anything that allocates, throws or inspects types at run time
# (the firmware and its platform take no heap and use no exceptions or RTTI), or when it was not
# built for the hard-float ABI on a single-precision FPU, as the board's firmware is.
# Usage: check-image.sh IMAGE.elf
set -euo pipefail
image=$1
forbidden='^(malloc|calloc|realloc|free|_malloc_r|_free_r|_Znw[jm].*|_Zna[jm].*|_Zdl.*|_Zda.*|__cxa_throw|__cxa_allocate_exception|__gxx_personality_v0|__dynamic_cast|_Unwind_.*)$'
bad=$(arm-none-eabi-nm "$image" | awk '{print $NF}' | grep -E "$forbidden" | sort -u || true)
if [[ -n "$bad" ]]; then
  echo "check-image: $image links what the firmware must not use:" $bad
  exit 1
fi
attributes=$(arm-none-eabi-readelf -A "$image")
for wanted in "Tag_ABI_VFP_args: VFP registers" "Tag_ABI_HardFP_use: SP only" "Tag_CPU_arch: v7E-M"; do
  if ! grep -qF "$wanted" <<<"$attributes"; then
    echo "check-image: $image lacks the attribute '$wanted'"
    exit 1
  fi
done
