// What qum prints on standard output when a stage ends the run on a fatal
// error, as the companion programs read it back (from a start's output, or
// from what qum's stages printed inside the companion itself).
#pragma once

#include <optional>
#include <string>

namespace companion {

// `text` without the blanks, tabs and line ends around it.
std::string trimmed(const std::string& text);

// The reason of the crash report in `printed` (up to the report's closing
// empty line), trimmed, if it holds one.
std::optional<std::string> crash_reason(const std::string& printed);

}  // namespace companion
