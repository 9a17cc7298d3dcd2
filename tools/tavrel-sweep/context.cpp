// See context.h.
#include "tools/tavrel-sweep/context.h"

#include "node/node.h"
#include "tools/tavrel-sweep/results.h"

#include <algorithm>
#include <filesystem>

namespace tavrel::sweep {

namespace fs = std::filesystem;

std::string own_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

CampaignContext campaign_context() {
  CampaignContext context;
  context.registry = &node::settings_registry();
  context.read = [](const std::string& path, std::string* error) -> std::optional<std::string> {
    // Followed if a link, never waited on (a FIFO, a device): refused unless a regular file.
    return read_named_file(path, 16u << 20, error);
  };
  context.list_directory = [](const std::string& path) -> std::optional<std::vector<std::string>> {
    std::error_code code;
    if (!fs::is_directory(path, code)) {
      return std::nullopt;
    }
    // Every *.yaml entry but a directory, as tavrel-sim --scenario DIR takes them: one that is
    // not a readable scenario (a dangling link, a loop, a FIFO, a device) is refused by name
    // when it is read, never left out.
    std::vector<std::string> files;
    for (const auto& item : fs::directory_iterator(path, code)) {
      std::error_code type_error;
      if (item.path().extension() == ".yaml" && !item.is_directory(type_error)) {
        files.push_back((fs::path(path) / item.path().filename()).string());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  return context;
}

} // namespace tavrel::sweep
