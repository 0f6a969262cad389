/*
 * Puts files under their names in two passes: the first writes each text to a temporary and syncs
 * it, the second renames them one by one, so a failure while writing touches no target. The list
 * of temporaries built up on the way is what the cleanup works from. A symbolic link takes the
 * same route of temporary, then rename.
 */
#include "companion/whole_writes.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/managed_file.h"

namespace companion {

namespace {

// Writes the text whole to a new file; the errno of the failure, or 0.
int write_new_file(const std::string& path, const std::string& text) {
  const int fd = create_new_file(path.c_str(), 0644);
  if (fd < 0) return errno;
  size_t written = 0;
  int error = 0;
  while (written < text.size() && error == 0) {
    // write may take only part of the text, so the loop goes on from `written`. A result of 0
    // becomes EIO, or the loop would never end.
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else written += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  // The descriptor is closed on every path, but the first error is the one reported.
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

std::optional<WriteFailure> write_files_whole(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> temporaries;
  auto fail = [&](const std::string& file, int error) {
    for (const std::string& temporary : temporaries) std::remove(temporary.c_str());
    return WriteFailure{file, std::strerror(error)};
  };
  for (const auto& [path, text] : files) {
    // Listed before it is written, so that `fail` also removes a half-written one.
    temporaries.push_back(path + RESULT_TEMPORARY_SUFFIX);
    if (const int error = write_new_file(temporaries.back(), text)) return fail(path, error);
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (std::rename(temporaries[i].c_str(), files[i].first.c_str()) != 0) {
      // Saved first, because the removals in `fail` may change errno.
      const int error = errno;
      // Those before `i` have already been renamed away, so only the rest are left to remove.
      temporaries.erase(temporaries.begin(), temporaries.begin() + static_cast<std::ptrdiff_t>(i));
      return fail(files[i].first, error);
    }
  return std::nullopt;
}

bool write_file_whole(const std::string& path, const std::string& text) { return !write_files_whole({{path, text}}); }

bool link_whole(const std::string& link, const std::string& target) {
  const std::string temporary = link + RESULT_TEMPORARY_SUFFIX;
  // symlink refuses a name that exists, so a leftover must go first.
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) == 0 && std::rename(temporary.c_str(), link.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace companion
