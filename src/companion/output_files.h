// Writing the companions' own files (qum-sweep's tables, qum-report's page,
// CSV and JSON files) so that none is ever cut or written through a link, and
// files that belong together are replaced together.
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

// Writes every (path, text) pair as one set: each text first goes to a
// temporary beside its path (the path with `suffix` added), created new so
// that a link or a file left there is never written through; only when all
// of them are written out and on the disk are they renamed over their
// paths, in order. On a failure nothing is renamed (the earlier files stay
// as they were, all of them), every temporary is removed, and the failure
// names the file that could not be written and why.
std::optional<WriteFailure> write_file_set(const std::vector<std::pair<std::string, std::string>>& files,
                                           const std::string& suffix);

}  // namespace companion
