// Managed text files: open, close, DOS line ends on writing, CR dropping on
// reading; the locked log and the result files written under temporary names.
#include "base/managed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/alloc.h"

namespace {

// The temporaries of result files not yet committed, kept beside the file
// records (so these keep their size and the memory report its figures), for
// the fatal and the signal paths. A name is entered before its file is
// created and taken out before its storage is released, so a handler never
// sees freed storage.
constexpr int TEMPORARY_SLOTS = 8;
struct TemporarySlot {
  std::atomic<char*> name{nullptr};
  const ManagedTextFile* file = nullptr;
};
TemporarySlot temporaries[TEMPORARY_SLOTS];
static_assert(std::atomic<char*>::is_always_lock_free);

TemporarySlot* enter_temporary(char* name) {
  for (auto& slot : temporaries) {
    char* expected = nullptr;
    if (slot.name.compare_exchange_strong(expected, name)) return &slot;
  }
  return nullptr;
}

TemporarySlot* slot_of(const ManagedTextFile* file) {
  for (auto& slot : temporaries)
    if (slot.file == file && slot.name.load()) return &slot;
  return nullptr;
}

// Takes the slot's name out and gives back its storage.
void forget_temporary(TemporarySlot* slot) {
  char* name = slot->name.exchange(nullptr);
  slot->file = nullptr;
  delete[] name;
}

// The temporary's name is bookkeeping of the file system, not data of the
// run, so it is kept outside the guarded blocks and the memory report.
char* copy_name(const char* name, const char* suffix) {
  size_t length = std::strlen(name);
  size_t extra = std::strlen(suffix);
  char* copy = new char[length + extra + 1];
  std::memcpy(copy, name, length);
  std::memcpy(copy + length, suffix, extra + 1);
  return copy;
}

ManagedTextFile* wrap_stream(FILE* stream, const char* name) {
  auto* file = static_cast<ManagedTextFile*>(guarded_alloc(sizeof(ManagedTextFile)));
  size_t length = std::strlen(name);
  file->name = static_cast<char*>(guarded_alloc(length + 1));
  file->buffer = static_cast<char*>(guarded_alloc(MANAGED_BUFFER_SIZE));
  file->stream = stream;
  std::memcpy(file->name, name, length + 1);
  std::setvbuf(stream, file->buffer, _IOFBF, MANAGED_BUFFER_SIZE);
  file->at_end = 0;
  file->line_count = 0;
  return file;
}

void release_record(ManagedTextFile* file) {
  release_block(file->name);
  release_block(file->buffer);
  release_block(file);
}

// The text with every LF written as CR LF, appended to `out`.
void append_dos_text(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, lf - at));
    out.append("\r\n");
    at = lf + 1;
  }
}

// One fwrite of the text with its LFs written as CR LF, and a line end when
// asked, built in storage kept for the next line.
void put_dos_text(ManagedTextFile* file, std::string_view text, bool line_end) {
  thread_local std::string bytes;
  bytes.clear();
  append_dos_text(bytes, text);
  if (line_end) bytes.append("\r\n");
  std::fwrite(bytes.data(), 1, bytes.size(), file->stream);
}

}  // namespace

int create_new_file(const char* name, mode_t mode) {
  // What has the name is taken away first: a plain file or a link (never
  // its target). A folder, a device or a pipe stays, so the exclusive
  // create then fails.
  struct stat info;
  if (lstat(name, &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) unlink(name);
  return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

ManagedTextFile* open_managed_file(const char* name, const char* mode) {
  const bool writing = mode && mode[0] == 'w';
  FILE* stream = nullptr;
  if (writing) {
    // Created new, never written through what is there: a link in its place
    // would have its target emptied, a second name of another file that
    // file.
    const int fd = create_new_file(name, 0666);
    if (fd >= 0 && !(stream = fdopen(fd, "wb"))) close(fd);
  } else {
    stream = std::fopen(name, "rb");
  }
  if (!stream) return nullptr;
  // A directory opens as a stream on this system but is no text file.
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return wrap_stream(stream, name);
}

ManagedTextFile* close_managed_file(ManagedTextFile* file) {
  if (!file) return nullptr;
  if (TemporarySlot* slot = slot_of(file)) {
    unlink(slot->name.load());
    forget_temporary(slot);
  }
  if (file->stream) std::fclose(file->stream);
  release_record(file);
  return nullptr;
}

bool write_succeeded(const ManagedTextFile* file) { return !file->stream || !std::ferror(file->stream); }

bool flush_managed_file(ManagedTextFile* file) {
  if (!file->stream) return true;
  return std::fflush(file->stream) == 0 && !std::ferror(file->stream);
}

bool close_written_file(ManagedTextFile*& file) {
  bool ok = flush_managed_file(file);
  if (file->stream && std::fclose(file->stream) != 0) ok = false;
  file->stream = nullptr;
  file = close_managed_file(file);
  return ok;
}

ManagedTextFile* open_locked_file(const char* name, bool* held_elsewhere, const char** refusal) {
  *held_elsewhere = false;
  if (refusal) *refusal = nullptr;
  auto refuse = [&](const char* why) -> ManagedTextFile* {
    if (refusal) *refusal = why;
    return nullptr;
  };
  // A link the user made on purpose is followed, to a plain file or a
  // terminal only; one that another user made is not (it could point the
  // log at that user's own files), nor one to a device, a pipe or a socket.
  // A pipe that is the log itself was put there to be written.
  struct stat info;
  bool pipe_allowed = true;
  if (lstat(name, &info) == 0 && S_ISLNK(info.st_mode)) {
    if (info.st_uid != geteuid()) return refuse("it is a link that another user made");
    pipe_allowed = false;
  }
  auto allowed = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || (pipe_allowed && S_ISFIFO(st.st_mode));
  };
  if (stat(name, &info) == 0 && !allowed(info)) return refuse("it is neither a plain file nor a terminal");
  int fd = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  if (!allowed(info) || (S_ISCHR(info.st_mode) && !isatty(fd))) {
    close(fd);
    return refuse("it is neither a plain file nor a terminal");
  }
  // A terminal or a pipe is written as it is, neither locked nor emptied.
  if (!S_ISREG(info.st_mode)) {
    FILE* stream = fdopen(fd, "wb");
    if (!stream) close(fd);
    return stream ? wrap_stream(stream, name) : nullptr;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  // Held by the open file itself, so closing another descriptor of the same
  // file (a data file that is the log) does not drop it.
  const int command = F_OFD_SETLK;
#else
  const int command = F_SETLK;
#endif
  if (fcntl(fd, command, &lock) != 0 && (errno == EACCES || errno == EAGAIN)) {
    *held_elsewhere = true;
    close(fd);
    return nullptr;
  }
  // A file system without locks (the lock fails for another reason than a
  // holder) still gets its log, unlocked.
  FILE* stream = ftruncate(fd, 0) == 0 ? fdopen(fd, "wb") : nullptr;
  if (!stream) {
    close(fd);
    return nullptr;
  }
  return wrap_stream(stream, name);
}

bool append_whole_line(ManagedTextFile* file, const char* text) {
  if (std::fflush(file->stream) != 0) return false;
  thread_local std::string bytes;
  bytes.clear();
  append_dos_text(bytes, text);
  bytes += "\r\n";
  const int fd = fileno(file->stream);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // What part of the line got out is taken back.
      const off_t now = lseek(fd, 0, SEEK_CUR);
      const off_t start = now - static_cast<off_t>(written);
      if (now >= 0 && start >= 0 && ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

ManagedTextFile* open_result_file(const char* name) {
  struct stat existing;
  const bool exists = stat(name, &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  if (exists && access(name, W_OK) != 0) return nullptr;

  char* temporary = copy_name(name, RESULT_TEMPORARY_SUFFIX);
  TemporarySlot* slot = enter_temporary(temporary);
  if (!slot) {
    delete[] temporary;
    return nullptr;
  }
  // A temporary left by a killed run is replaced, never written through.
  int fd = create_new_file(temporary, 0666);
  FILE* stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!stream) {
    if (fd >= 0) {
      close(fd);
      unlink(temporary);
    }
    forget_temporary(slot);
    return nullptr;
  }
  // The new file keeps the permissions of the one it replaces.
  if (exists && S_ISREG(existing.st_mode)) fchmod(fd, existing.st_mode & 07777);
  ManagedTextFile* file = wrap_stream(stream, name);
  slot->file = file;
  return file;
}

bool finish_result_file(ManagedTextFile* file) {
  if (!file->stream) return true;
  bool ok = flush_managed_file(file);
  if (fsync(fileno(file->stream)) != 0) ok = false;
  if (std::fclose(file->stream) != 0) ok = false;
  file->stream = nullptr;
  return ok;
}

bool commit_result_file(ManagedTextFile* file) {
  TemporarySlot* slot = slot_of(file);
  if (!slot) return true;
  if (rename(slot->name.load(), file->name) != 0) return false;
  forget_temporary(slot);
  return true;
}

const char* temporary_name(const ManagedTextFile* file) {
  const TemporarySlot* slot = slot_of(file);
  return slot ? slot->name.load() : nullptr;
}

void remove_result_temporaries_now() {
  for (auto& slot : temporaries) {
    const char* name = slot.name.load();
    if (name) unlink(name);
  }
}

void write_record(ManagedTextFile* file, std::string_view text) {
  put_dos_text(file, text, true);
  file->line_count = static_cast<int16_t>(file->line_count + 1);
}

void write_text(ManagedTextFile* file, const char* text) { put_dos_text(file, text, false); }

void write_newline(ManagedTextFile* file) {
  std::fwrite("\r\n", 1, 2, file->stream);
  file->line_count = static_cast<int16_t>(file->line_count + 1);
}

LineRead read_whole_line(ManagedTextFile* file, std::string& line, size_t limit, size_t* taken) {
  line.clear();
  size_t ending = 0;
  int c = std::getc(file->stream);
  if (c == EOF) {
    if (taken) *taken = 0;
    return LineRead::End;
  }
  for (; c != EOF; c = std::getc(file->stream)) {
    if (c == '\n') {
      ending = 1;
      break;
    }
    if (c == '\r') {
      ending = 1;
      const int next = std::getc(file->stream);
      if (next == '\n') ending = 2;
      else if (next != EOF) std::ungetc(next, file->stream);
      break;
    }
    line.push_back(static_cast<char>(c));
    if (line.size() > limit) break;
  }
  if (taken) *taken = line.size() + ending;
  return line.size() > limit ? LineRead::TooLong : LineRead::Line;
}

ManagedTextFile* open_scratch_file(const char* name) {
  FILE* stream = std::tmpfile();
  return stream ? wrap_stream(stream, name) : nullptr;
}

std::string scratch_file_text(ManagedTextFile* file) {
  std::fflush(file->stream);
  std::string text;
  char block[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fileno(file->stream), block, sizeof block, at)) > 0) {
    text.append(block, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

bool read_file_text(const char* path, std::string& text) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  std::string bytes;
  char block[65536];
  ssize_t n = 0;
  while (ok && (n = read(fd, block, sizeof block)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else bytes.append(block, static_cast<size_t>(n));
  }
  close(fd);
  if (ok) text = std::move(bytes);
  return ok;
}
