// The frame every HTML page of tavrel-sim shares (the run page, run_page.h; the campaign page,
// campaign_page.h): one self-contained file that opens from disk with no network.
//
// Contract:
// - `render` returns the whole document: the chart library's style and script and the pages' own
//   (page_assets.h) inlined, `body` as given, and `data` as JSON in a
//   <script type="application/json" id="page-data"> block that the page script reads and draws
//   according to `kind` (<body data-page="KIND">). A Content-Security-Policy forbids every
//   fetch (scripts and styles inline only; images only data: URLs), so a page cannot reach the
//   network even by mistake.
// - Safety: `body` is trusted markup built with `escape` around every piece of user text (scenario
//   names, serial lines, command lines). `data` may hold any text: `json_for_script` writes `<`,
//   `>` and `&` inside it as \u escapes, so no `</script>` or `<!--` can end or change the block,
//   and bytes that are not UTF-8 never reach the file (the caller passes text through
//   `visible_text` first).
// - Pure: no state, no I/O.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tavrel::sim::html {

// Text for an element's content or a quoted attribute: & < > " ' as character references.
std::string escape(std::string_view text);

// Bytes as printable text: printable ASCII as it is, a tab as a space, every other byte as
// \xNN (CR and LF included), so serial lines show what was on the wire and are always UTF-8.
std::string visible_text(std::string_view bytes);

// `value` as JSON that cannot end or change the <script> block it sits in.
std::string json_for_script(const nlohmann::ordered_json& value);

struct Page {
  std::string kind;  // "run" or "campaign": what the page script draws
  std::string title; // plain text, escaped here
  std::string body;  // markup
  nlohmann::ordered_json data;
};

std::string render(const Page& page);

} // namespace tavrel::sim::html
