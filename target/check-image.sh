#!/usr/bin/env bash
# Fails when the target image links anything that allocates, throws or inspects types at run time:
# the firmware and its platform take no heap and use no exceptions or RTTI.
# Usage: check-image.sh IMAGE.elf
set -euo pipefail
image=$1
forbidden='^(malloc|calloc|realloc|free|_malloc_r|_free_r|_Znw[jm].*|_Zna[jm].*|_Zdl.*|_Zda.*|__cxa_throw|__cxa_allocate_exception|__gxx_personality_v0|__dynamic_cast|_Unwind_.*)$'
bad=$(arm-none-eabi-nm "$image" | awk '{print $NF}' | grep -E "$forbidden" | sort -u || true)
if [[ -n "$bad" ]]; then
  echo "check-image: $image links what the firmware must not use:" $bad
  exit 1
fi
