#include "companion/crash_report.h"

#include <cstring>

#include "console/console.h"

namespace companion {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::string> crash_reason(const std::string& printed) {
  const size_t at = printed.find(CRASH_HEADING);
  if (at == std::string::npos) return std::nullopt;
  // The report ends at its empty line; what a failed run writes on standard
  // error may follow it in the same capture.
  std::string rest = printed.substr(at + std::strlen(CRASH_HEADING));
  const size_t from = rest.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return std::string();
  const size_t end = rest.find("\n\n", from);
  return trimmed(rest.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

}  // namespace companion
