// Writing and splitting CSV rows.
#include "companion/csv.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace companion {

// Writes fields and numbers as CSV text and parses such text back into rows. csv_rows undoes
// csv_quote, walking the characters with a quoted state in which commas and line ends are plain
// content. csv_split runs the same parser and keeps the first row.
std::string csv_quote(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string shortest_number(double value) {
  char text[40];
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {  // a whole number as one: 20000, not 2e+04
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // Seventeen significant digits bring back any finite double; 0.25 fails with one ("0.2") and
  // stops at two.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // any marks a row as begun even while field is empty, so a lone "" or comma makes a row and a
  // blank line does not.
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(field);
        rows.push_back(row);
      }
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> csv_split(const std::string& line) {
  std::vector<std::vector<std::string>> rows = csv_rows(line);
  // An empty line still gives one empty field, so callers get at least one.
  return rows.empty() ? std::vector<std::string>{""} : rows.front();
}

}  // namespace companion
