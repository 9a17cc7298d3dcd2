// A campaign whose results directory fills up: the engine stops with one line naming the file it
// could not write (exit 3), nothing it could not write whole is ever read as a result or counted
// as passed, and once there is room again the same command runs only what is missing and ends
// with every run's result, equal to a run on a disk with room.
//
// The disk is a small tmpfs the test mounts itself (CI runs as root), filled with a file of its
// own until the campaign runs out of room part-way through its runs.
#include "sweep/sweep_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

// Sixteen short runs, every one of which passes.
const std::string kCampaign = "scenario:\n"
                              "  run: {duration: 1s}\n"
                              "  expect:\n"
                              "    - {figure: ledger_balanced, equals: 1}\n"
                              "axes:\n"
                              "  rate_code: [0, 3, 5, 7]\n"
                              "  seed: 1..4\n";
constexpr std::size_t kRuns = 16;

class FullDisk : public ::testing::Test {
protected:
  void SetUp() override {
    campaign_ = dir_.path("c.yaml");
    write_text(campaign_, kCampaign);
    disk_ = dir_.path("disk");
    fs::create_directory(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      FAIL() << "cannot mount a 1 MiB tmpfs on " << disk_ << " to fill up: " << std::strerror(errno)
             << " (the test needs root, as CI runs it)";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      ::umount2(disk_.c_str(), MNT_DETACH);
    }
  }
  Ran run(const std::string& out) {
    return run_sweep({"run", campaign_, "--out", out, "--sim", TAVREL_SIM_PATH, "--jobs", "2"});
  }
  // Fills the disk's free space but `left` bytes with one file.
  void leave_free(std::uintmax_t left) {
    fs::remove(filler());
    struct statvfs space {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &space), 0);
    const std::uintmax_t free_bytes = std::uintmax_t{space.f_bavail} * space.f_frsize;
    ASSERT_GT(free_bytes, left);
    std::ofstream file(filler(), std::ios::binary);
    const std::string block(4096, 'x');
    for (std::uintmax_t written = 0; written + block.size() <= free_bytes - left;
         written += block.size()) {
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    file.close();
    ASSERT_TRUE(file.good()) << "the filler itself did not fit";
  }
  std::string filler() const { return disk_ + "/filler"; }

  TempDir dir_;
  std::string campaign_;
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDisk, StopsNamingTheFileNeverCountsWhatItCouldNotWriteAndResumes) {
  const std::string reference = dir_.path("reference");
  const Ran whole = run(reference);
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  const auto expected = comparable_results(reference);
  ASSERT_EQ(expected.size(), kRuns);

  // More room each time, a block at a time, until the disk fills after some runs' results were
  // written and before all were.
  const std::string out = disk_ + "/out";
  Ran full;
  std::size_t written = 0;
  for (std::uintmax_t left = 16 * 1024; left <= 512 * 1024; left += 4096) {
    fs::remove_all(out);
    leave_free(left);
    full = run(out);
    written = fs::exists(out + "/runs") ? comparable_results(out).size() : 0;
    if (full.exit_status != 0 && written > 0) {
      break;
    }
    ASSERT_NE(full.exit_status, 0) << "the campaign fitted before any run was cut short";
  }
  ASSERT_GT(written, 0u) << "no amount of room left a part of the runs written";
  ASSERT_LT(written, kRuns);

  EXPECT_EQ(full.exit_status, 3) << full.err;
  EXPECT_NE(full.err.find("tavrel-sweep: error: cannot write " + out + "/"), std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  // Nothing says the campaign passed (a run's own stderr, quoted in a line about it, may say
  // that its expectations held).
  EXPECT_EQ((full.out + full.err).find("runs, passed"), std::string::npos) << full.out << full.err;
  // Every result there is whole (comparable_results parsed each) and is the reference's.
  const auto partial = comparable_results(out);
  for (const auto& [id, result] : partial) {
    ASSERT_TRUE(expected.contains(id)) << id;
    EXPECT_EQ(result, expected.at(id)) << id;
  }
  // Nothing claims the campaign passed.
  if (fs::exists(out + "/summary.json")) {
    const auto summary = nlohmann::json::parse(read_file(out + "/summary.json"));
    EXPECT_FALSE(summary.value("passed", true)) << summary;
    EXPECT_LT(summary.value("/verdicts/passed"_json_pointer, 0), static_cast<int>(kRuns))
        << summary;
  }
  std::map<std::string, fs::file_time_type> kept;
  for (const auto& [id, result] : partial) {
    kept[id] = fs::last_write_time(out + "/runs/" + id + ".json");
  }

  fs::remove(filler());
  const Ran resumed = run(out);
  ASSERT_EQ(resumed.exit_status, 0) << resumed.out << resumed.err;
  EXPECT_EQ(comparable_results(out), expected);
  for (const auto& [id, time] : kept) {
    EXPECT_EQ(fs::last_write_time(out + "/runs/" + id + ".json"), time)
        << id << " was written before the disk filled and ran again";
  }
  const auto summary = nlohmann::json::parse(read_file(out + "/summary.json"));
  EXPECT_TRUE(summary.value("passed", false)) << summary;
  EXPECT_EQ(summary.value("/verdicts/passed"_json_pointer, 0), static_cast<int>(kRuns)) << summary;
}

} // namespace
} // namespace tavrel::testing
