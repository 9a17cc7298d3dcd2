/*
 * Watches spans of live memory by keeping their bytes end to end in one buffer and comparing the
 * two later. The buffer stores no offsets: a walk starts at its first byte and moves on by each
 * region's size, so the order of the regions and the buffer's length must stay in step. Adding a
 * region or taking a snapshot moves memory into the buffer, restoring moves it back, and a
 * mismatch becomes a Difference that describe turns into report text.
 */
#include "board/task_memory.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace tavrel {

namespace {

// AddressSanitizer pads every instrumented global with poisoned red zones inside the very sections
// the regions span, and checks memcmp/memcpy against them. The red zones are never written, so
// comparing (and restoring) them is sound; these copies access the bytes without the checks.
#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_UNCHECKED_ACCESS __attribute__((no_sanitize_address, noinline))
#else
#define TAVREL_UNCHECKED_ACCESS
#endif

TAVREL_UNCHECKED_ACCESS bool same_bytes(const unsigned char* memory, const unsigned char* copy,
                                        std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  for (std::size_t i = 0; i < size; ++i) {
    // The volatile read keeps the compiler from turning this loop back into a memcmp call, which
    // AddressSanitizer would check.
    if (static_cast<const volatile unsigned char*>(memory)[i] != copy[i]) {
      return false;
    }
  }
  return true;
#else
  return std::memcmp(memory, copy, size) == 0;
#endif
}

TAVREL_UNCHECKED_ACCESS void copy_bytes(unsigned char* copy, const unsigned char* memory,
                                        std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  for (std::size_t i = 0; i < size; ++i) {
    copy[i] = static_cast<const volatile unsigned char*>(memory)[i];
  }
#else
  std::memcpy(copy, memory, size);
#endif
}

TAVREL_UNCHECKED_ACCESS void put_bytes(unsigned char* memory, const unsigned char* copy,
                                       std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  for (std::size_t i = 0; i < size; ++i) {
    static_cast<volatile unsigned char*>(memory)[i] = copy[i];
  }
#else
  std::memcpy(memory, copy, size);
#endif
}

// Bytes past the region's end read as zero: with 2 bytes left, 34 12 gives 0x00001234 on a
// little-endian host. The memcpy avoids any demand on alignment.
TAVREL_UNCHECKED_ACCESS std::uint32_t word_at(const unsigned char* bytes, std::size_t available) {
  unsigned char word[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < 4 && i < available; ++i) {
    word[i] = static_cast<const volatile unsigned char*>(bytes)[i];
  }
  std::uint32_t value = 0;
  std::memcpy(&value, word, sizeof value);
  return value;
}

} // namespace

void TaskMemory::add_region(const void* begin, std::size_t size, std::string name) {
  if (size == 0) {
    return;
  }
  regions_.push_back({static_cast<const unsigned char*>(begin), size, std::move(name)});
  copy_.resize(copy_.size() + size);
  // Copies all regions again, not just the new one, so a change pending in an earlier region is no
  // longer seen as a difference.
  take_snapshot();
}

void TaskMemory::take_snapshot() {
  unsigned char* copy = copy_.data();
  for (const Region& region : regions_) {
    copy_bytes(copy, region.begin, region.size);
    copy += region.size;
  }
}

void TaskMemory::restore_snapshot() const {
  const unsigned char* copy = copy_.data();
  for (const Region& region : regions_) {
    // The regions are the program's writable data, held as const only because watching reads.
    put_bytes(const_cast<unsigned char*>(region.begin), copy, region.size);
    copy += region.size;
  }
}

bool TaskMemory::all_unchanged() const {
  const unsigned char* copy = copy_.data();
  for (const Region& region : regions_) {
    if (!same_bytes(region.begin, copy, region.size)) {
      return false;
    }
    copy += region.size;
  }
  return true;
}

// The result points into regions_, so a later add_region may leave its region pointer dangling.
std::optional<TaskMemory::Difference> TaskMemory::first_difference() const {
  const unsigned char* copy = copy_.data();
  for (const Region& region : regions_) {
    // Words are counted from the region's start, which the linker aligns for the data in it.
    for (std::size_t offset = 0; offset < region.size; offset += 4) {
      // A region need not be a multiple of four: for size 10 the offsets are 0, 4 and 8, and the
      // last compares only 2 bytes.
      const std::size_t available = region.size - offset;
      if (!same_bytes(region.begin + offset, copy + offset, available < 4 ? available : 4)) {
        return Difference{&region, offset, region.begin + offset, word_at(copy + offset, available),
                          word_at(region.begin + offset, available)};
      }
    }
    copy += region.size;
  }
  return std::nullopt;
}

} // namespace tavrel

namespace tavrel {

std::string describe(const TaskMemory::Difference& difference) {
  char hex[64];
  std::string where;
  Dl_info info{};
  // dladdr can succeed by finding just the loaded object, with no symbol, so the name and address
  // are tested too.
  if (dladdr(difference.address, &info) != 0 && info.dli_sname != nullptr &&
      info.dli_saddr != nullptr) {
    const auto offset = static_cast<const unsigned char*>(difference.address) -
                        static_cast<const unsigned char*>(info.dli_saddr);
    where = info.dli_sname;
    // An offset into a symbol is decimal bytes: a word 8 bytes into an array ends in "+8". The
    // region fallback writes hex.
    if (offset != 0) {
      std::snprintf(hex, sizeof hex, "+%td", offset);
      where += hex;
    }
  } else {
    std::snprintf(hex, sizeof hex, "+0x%zx", difference.offset);
    where = difference.region->name + hex;
  }
  std::snprintf(hex, sizeof hex, " (%p)", difference.address);
  where += hex;
  // The buffer is reused for each piece, so the address had to be appended first.
  std::snprintf(hex, sizeof hex, " changed from 0x%08x to 0x%08x",
                static_cast<unsigned>(difference.before), static_cast<unsigned>(difference.after));
  return "the word at " + where + hex;
}

} // namespace tavrel
