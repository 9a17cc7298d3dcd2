// What an HTML page of tavrel-sim carries inside itself, taken in when the simulator is built: the
// chart library (Debian's libjs-dygraphs, dygraph.min.js and dygraph.css), the pages' own script
// and style (report_page.js and report_page.css beside this header), and the simulator's version.
//
// Contract: each function returns the file's bytes exactly as they were at build time; nothing is
// read at run time, so a page is written the same whatever the machine it is written on has.
#pragma once

#include <string_view>

namespace tavrel::sim {

namespace page_assets {
std::string_view chart_library_script();
std::string_view chart_library_style();
std::string_view page_script();
std::string_view page_style();
} // namespace page_assets

// `git describe` of the tree the simulator was built from ("-dirty" with uncommitted changes), or
// "unknown".
std::string_view simulator_version();

} // namespace tavrel::sim
