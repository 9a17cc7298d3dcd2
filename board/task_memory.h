// The memory a task can read without calling the platform, with a copy of it as it last stood.
//
// Contract:
// - A region is a span of the node's memory (the sketch's data and bss, as the build bounds them).
//   Regions are added before a run and never removed; they must outlive this object.
// - `take_snapshot` copies every region; `unchanged` tells whether every byte still equals the
//   copy. Whoever writes the memory (a task, an interrupt handler, the host, a debugger stopped in
//   the process) is seen the same way: no writer has to announce itself.
// - `first_difference` names the first aligned 32-bit word that differs, for a report.
// - `restore_snapshot` writes the copy back into every region, which must then be writable
//   memory that nothing else is using (a process between two runs: tools/tavrel-sim/cli/run_server.h).
// - Cost: both are a memcmp/memcpy of the regions (the sketch's data is about a hundred bytes).
//   Reading is byte-wise and unsynchronised: the simulator's thread is the only one running tasks,
//   and a debugger writes only while the process is stopped.
// - Without regions everything is always unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

class TaskMemory {
public:
  struct Region {
    const unsigned char* begin;
    std::size_t size;
    std::string name; // for reports: the section it is
  };
  struct Difference {
    const Region* region;
    std::size_t offset; // of the 32-bit word, from the region's start
    const void* address;
    std::uint32_t before; // the word as the snapshot has it (native byte order)
    std::uint32_t after;  // and as it is now
  };

  void add_region(const void* begin, std::size_t size, std::string name);
  bool empty() const { return copy_.empty(); }
  std::size_t bytes() const { return copy_.size(); }
  const std::vector<Region>& regions() const { return regions_; }

  void take_snapshot();
  void restore_snapshot() const;
  // Inline for the common build's one span (the kernel asks at every pass's end); the sanitizer
  // build reads through its unchecked copy.
  bool unchanged() const {
#if !defined(__SANITIZE_ADDRESS__)
    if (regions_.size() == 1) {
      return std::memcmp(regions_.front().begin, copy_.data(), regions_.front().size) == 0;
    }
#endif
    return all_unchanged();
  }
  std::optional<Difference> first_difference() const;

private:
  bool all_unchanged() const;
  std::vector<Region> regions_;
  std::vector<unsigned char> copy_; // every region's bytes, in region order
};

// "the word at sps_samples (0x...) changed from 0x00000003 to 0x00000005": the symbol that holds
// the word where the program's dynamic symbol table knows it, else the region and offset.
std::string describe(const TaskMemory::Difference& difference);

} // namespace tavrel
