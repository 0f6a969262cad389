// Writing the companions' own files (tables, pages, exports): a file is
// written beside its place under its name with RESULT_TEMPORARY_SUFFIX, as
// qum writes its result files, and renamed over it, so a failed write never
// leaves a cut file under the name.
#pragma once

#include <string>

namespace companion {

// The text written whole to `path`; false (and no temporary left) when it
// could not be.
bool write_file_whole(const std::string& path, const std::string& text);

// A symbolic link `link` to `target`, made beside it and renamed over
// whatever `link` was; false when it could not be.
bool link_whole(const std::string& link, const std::string& target);

}  // namespace companion
