#include "render/html_page.h"

#include "render/page_assets.h"

#include <cctype>
#include <cstdio>

namespace tavrel::sim::html {

namespace {

// The library's last line points the browser's tools at a source map that is not shipped with
// the page; without it no tool ever asks the disk or the network for one.
std::string without_source_map(std::string_view script) {
  const std::string_view marker = "//# sourceMappingURL=";
  const std::size_t at = script.rfind(marker);
  if (at == std::string_view::npos) {
    return std::string(script);
  }
  return std::string(script.substr(0, at));
}

// Script text in a <script> element: "</script" would end the element early; "<\/script" is the
// same text to the script (it can only stand in a string, a comment or a regular expression).
std::string inline_script(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '<' && i + 8 <= script.size() && script[i + 1] == '/') {
      std::string word(script.substr(i + 2, 6));
      for (char& c : word) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (word == "script") {
        out += "<\\/";
        ++i;
        continue;
      }
    }
    out += script[i];
  }
  return out;
}

} // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string visible_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += ' ';
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string json_for_script(const nlohmann::ordered_json& value) {
  // Outside strings JSON has none of these characters, so replacing them everywhere only ever
  // rewrites string contents, as the escapes JSON itself defines.
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string render(const Page& page) {
  std::string out;
  out.reserve(page.body.size() + 256 * 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"generator\" content=\"tavrel-sim " +
         escape(std::string(simulator_version())) + "\">\n";
  out += "<title>" + escape(page.title) + "</title>\n<style>\n";
  out += page_assets::chart_library_style();
  out += "\n</style>\n<style>\n";
  out += page_assets::page_style();
  out += "\n</style>\n</head>\n<body data-page=\"" + escape(page.kind) + "\">\n";
  out += page.body;
  out += "\n<script type=\"application/json\" id=\"page-data\">";
  out += json_for_script(page.data);
  out += "</script>\n<script>\n";
  out += inline_script(without_source_map(page_assets::chart_library_script()));
  out += "\n</script>\n<script>\n";
  out += inline_script(page_assets::page_script());
  out += "\n</script>\n</body>\n</html>\n";
  return out;
}

} // namespace tavrel::sim::html
