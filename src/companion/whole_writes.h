// Writing the companions' own files (tables, pages, exports): a file is
// written beside its place under its name with RESULT_TEMPORARY_SUFFIX, as
// qum writes its result files, and renamed over it, so a failed write never
// leaves a cut file under the name. The temporary is created new, so one
// left there as a link is replaced, never written through.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace companion {

// Why a file could not be written: the file and the system's reason.
struct WriteFailure {
  std::string file;
  std::string reason;
};

// Writes every (path, text) pair as one set: each text first goes to its
// temporary; only when all of them are written out and on the disk are they
// renamed over their paths, in order. On a failure nothing is renamed (the
// earlier files all stay as they were), every temporary is removed, and the
// failure names the file that could not be written and why.
std::optional<WriteFailure> write_files_whole(const std::vector<std::pair<std::string, std::string>>& files);

// One file written so; false (and no temporary left) when it could not be.
bool write_file_whole(const std::string& path, const std::string& text);

// A symbolic link `link` to `target`, made beside it and renamed over
// whatever `link` was; false when it could not be.
bool link_whole(const std::string& link, const std::string& target);

}  // namespace companion
