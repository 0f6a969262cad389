#include "companion/whole_writes.h"

#include <unistd.h>

#include <cstdio>

#include "base/managed_file.h"

namespace companion {

bool write_file_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + RESULT_TEMPORARY_SUFFIX;
  FILE* out = std::fopen(temporary.c_str(), "wb");
  bool ok = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out && std::fclose(out) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}

bool link_whole(const std::string& link, const std::string& target) {
  const std::string temporary = link + RESULT_TEMPORARY_SUFFIX;
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) == 0 && std::rename(temporary.c_str(), link.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace companion
