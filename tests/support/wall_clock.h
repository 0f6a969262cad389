// What of a log depends on the wall clock: the fit's "Qum3 consumed N
// minutes for this problem." line, whose N grows on a slow machine. Tests
// that compare logs byte for byte compare them with N masked.
#pragma once

#include <regex>
#include <string>

namespace testing_support {

// `text` with the N of every "Qum3 consumed N minutes" replaced by "#".
inline std::string without_wall_clock(const std::string& text) {
  static const std::regex minutes("Qum3 consumed [0-9]+ minutes");
  return std::regex_replace(text, minutes, "Qum3 consumed # minutes");
}

}  // namespace testing_support
