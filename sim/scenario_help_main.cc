// scenario_help: makes the scenario part of `modemsim --help` from doc/simulator.md, so that the
// doc is the one description of the format and the help text cannot drift from it.
//
//   scenario_help DOC OUT   writes OUT, a header with kScenarioHelp: the section "## Scenario
//                           format" of DOC as plain text (headings, tables and code marks
//                           turned into text for a terminal).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string strip_ticks(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '`') out += c;
  }
  return out;
}

// The cells of a table row "| a | b |", with "\|" kept as "|".
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      size_t b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
      out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scenario_help DOC OUT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "scenario_help: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream text;
  bool inside = false, header_row = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      inside = line == "## Scenario format";
      continue;
    }
    if (!inside || line.rfind("```", 0) == 0) continue;
    if (line.rfind("### ", 0) == 0) {
      text << strip_ticks(line.substr(4)) << "\n";
      header_row = true;  // a table right below a heading starts with its column names
      continue;
    }
    if (line.rfind("|", 0) == 0) {
      std::vector<std::string> c = cells(line);
      bool rule = !c.empty() && c[0].find_first_not_of('-') == std::string::npos;
      if (!rule && !header_row && c.size() >= 2) {
        text << "  " << strip_ticks(c[0]) << "\n      " << strip_ticks(c[1]) << "\n";
      }
      if (!rule) header_row = false;
      continue;
    }
    if (!line.empty()) header_row = false;
    text << strip_ticks(line) << "\n";
  }
  const std::string body = text.str();
  if (body.empty() || body.find(")doc\"") != std::string::npos) {
    std::fprintf(stderr, "scenario_help: no usable section \"## Scenario format\" in %s\n",
                 argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << "// Made by scenario_help from doc/simulator.md; edit the doc, not this file.\n"
      << "#pragma once\n\nnamespace sim {\n\ninline constexpr char kScenarioHelp[] = R\"doc("
      << body << ")doc\";\n\n}  // namespace sim\n";
  return out ? 0 : 1;
}
