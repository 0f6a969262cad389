// Fuzz target of the data line tokenizer. The bytes are read two ways:
//  - as a line of their own, which must split without a crash or a hang, and
//    into fields that hold no NUL;
//  - as a list of fields (split at byte 0xFF; 0xFE marks an empty field),
//    written out as a CSV or TSV writer writes a row (quoted where a field
//    holds a separator, a quote, or is empty text, quotes doubled), which
//    must split back into exactly those fields: no field may be lost, merged,
//    split or moved to another column.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "intake/intake.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool needs_quotes(const std::string& text) {
  if (text.empty()) return true;
  for (char c : text)
    if (c == ' ' || c == '\t' || c == ',' || c == '"') return true;
  return false;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<DataField> fields;
  const std::string raw(reinterpret_cast<const char*>(bytes), size);
  const size_t n = split_data_line(raw, fields);
  check(n <= fields.size());
  for (size_t i = 0; i < n; ++i) check(fields[i].text.find('\0') == std::string::npos);

  if (size < 1) return 0;
  const char separator = (bytes[0] & 1) ? '\t' : ',';
  std::vector<DataField> written;
  DataField current;
  for (size_t i = 1; i <= size; ++i) {
    const uint8_t b = i < size ? bytes[i] : 0xFF;
    if (b == 0xFF) {
      written.push_back(current);
      current = DataField{};
    } else if (b == 0xFE) {
      current.empty = true;
    } else if (b != 0 && b != '\n' && b != '\r') {
      current.text.push_back(static_cast<char>(b));
    }
  }
  std::string line;
  for (size_t i = 0; i < written.size(); ++i) {
    if (i > 0) line += separator;
    DataField& f = written[i];
    if (f.empty) f.text.clear();
    if (!f.empty) line += needs_quotes(f.text) ? quoted(f.text) : f.text;
  }
  // Empty fields at the end of a line are as good as absent (their
  // variables keep the missing value either way), on both sides.
  while (!written.empty() && written.back().empty) written.pop_back();
  size_t m = split_data_line(line, fields);
  while (m > 0 && fields[m - 1].empty) --m;
  check(m == written.size());
  for (size_t i = 0; i < m; ++i) {
    check(fields[i].empty == written[i].empty);
    check(fields[i].text == written[i].text);
  }
  return 0;
}
