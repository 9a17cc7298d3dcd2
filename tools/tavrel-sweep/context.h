// What every command of tavrel-sweep reads campaign files and finds its simulator with.
//
// Contract:
// - `campaign_context` reads a named file only when it is a regular file of at most 16 MiB
//   (followed if a link, never waited on), and lists a directory's *.yaml entries, sorted, every
//   one but a directory (one that is not a readable scenario is refused by name when read).
// - `own_path` is this program's path ("/proc/self/exe"), empty when it cannot be read.
#pragma once

#include "tools/tavrel-sweep/campaign.h"

#include <string>

namespace tavrel::sweep {

std::string own_path();
CampaignContext campaign_context();

} // namespace tavrel::sweep
