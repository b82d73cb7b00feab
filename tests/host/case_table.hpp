// The shared tables of cases under tests/cases: one case a line, fields
// separated by '|', '#' comments and blank lines skipped.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brezlo_test {

struct CaseLine {
  int number;  // the line's number in the file, to name the case by
  std::vector<std::string> fields;
};

inline std::vector<CaseLine> read_case_table(const std::string &file, std::size_t field_count) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<CaseLine> lines;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.front() == '#') continue;
    CaseLine parsed{number, {}};
    std::size_t start = 0;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
      parsed.fields.push_back(line.substr(start, bar - start));
    parsed.fields.push_back(line.substr(start));
    if (parsed.fields.size() != field_count)
      throw std::runtime_error(file + ":" + std::to_string(number) + ": wants " +
                               std::to_string(field_count) + " fields");
    lines.push_back(std::move(parsed));
  }
  return lines;
}

}  // namespace brezlo_test
