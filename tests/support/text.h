// Text helpers the unit and system tests share.
//
// Contract:
// - Header-only, test code only, no layer needed.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::testing {

// The lines of `text`, without their line ends; a last line without one counts, an empty text has
// none.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The cells of one CSV line, split at every comma (no quoting: the tools' CSV files have none).
inline std::vector<std::string> csv_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) {
    cells.push_back(cell);
  }
  return cells;
}

// A CSV table with a header line (a watch file, say) as each column's name to its values read as
// numbers (strtod: a cell that is no number reads as 0), in row order; a row shorter than the
// header leaves the columns it lacks shorter too.
inline std::map<std::string, std::vector<double>> csv_columns(const std::string& csv) {
  const std::vector<std::string> rows = lines_of(csv);
  std::map<std::string, std::vector<double>> columns;
  if (rows.empty()) {
    return columns;
  }
  const std::vector<std::string> header = csv_cells(rows[0]);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string> row = csv_cells(rows[r]);
    for (std::size_t i = 0; i < header.size() && i < row.size(); ++i) {
      columns[header[i]].push_back(std::strtod(row[i].c_str(), nullptr));
    }
  }
  return columns;
}

} // namespace tavrel::testing
