// Managed text files: open, close, DOS line ends on writing, CR dropping on
// reading.
#include "driver/managed_file.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "driver/alloc.h"

// Returns null when the file cannot be opened or is a directory. Any mode not starting with "w", a
// null one included, opens for reading. Binary mode leaves line ends to the functions below.
ManagedTextFile* open_managed_file(const char* name, const char* mode) {
  const bool writing = mode && mode[0] == 'w';
  FILE* stream = std::fopen(name, writing ? "wb" : "rb");
  if (!stream) return nullptr;
  // A directory opens as a stream on this system but is no text file.
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(stream);
    return nullptr;
  }

  auto* file = static_cast<ManagedTextFile*>(guarded_alloc(sizeof(ManagedTextFile)));
  size_t length = std::strlen(name);
  file->name = static_cast<char*>(guarded_alloc(length + 1));
  file->buffer = static_cast<char*>(guarded_alloc(MANAGED_BUFFER_SIZE));
  file->stream = stream;
  std::memcpy(file->name, name, length + 1);
  // The buffer must be set before the first read or write on the stream, and must outlive the
  // stream's use of it.
  std::setvbuf(stream, file->buffer, _IOFBF, MANAGED_BUFFER_SIZE);
  file->at_end = 0;
  file->line_count = 0;
  return file;
}

// Always returns null, so a caller can clear its pointer in the same statement; a null file is
// accepted.
ManagedTextFile* close_managed_file(ManagedTextFile* file) {
  if (!file) return nullptr;
  // Closing comes first because it flushes what is still in the buffer released below.
  std::fclose(file->stream);
  release_block(file->name);
  release_block(file->buffer);
  release_block(file);
  return nullptr;
}

void write_text(ManagedTextFile* file, const char* text) {
  for (const char* p = text; *p; ++p) {
    // Each line feed gains a carriage return, so callers pass plain "\n" ends.
    if (*p == '\n') std::putc('\r', file->stream);
    std::putc(*p, file->stream);
  }
}

void write_newline(ManagedTextFile* file) {
  std::fputs("\r\n", file->stream);
  file->line_count = static_cast<int16_t>(file->line_count + 1);
}

void write_line(ManagedTextFile* file, const char* text) {
  write_text(file, text);
  std::fputs("\r\n", file->stream);
}

void write_formatted(ManagedTextFile* file, const char* format, ...) {
  char local[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first formatting pass uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // vsnprintf returns the full length without the terminator: 511 characters fit in local, while
  // 512 go to a heap buffer of 513.
  if (static_cast<size_t>(n) < sizeof local) {
    write_text(file, local);
  } else {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    write_text(file, big.data());
  }
  va_end(again);
}

// Keeps the line feed, turning CR LF into one "\n"; a lone carriage return stays as data. A line
// longer than size - 1 is returned in pieces: with size 5, "abcdef\n" gives "abcd" and then
// "ef\n".
bool read_text_line(ManagedTextFile* file, char* buffer, int size) {
  if (size <= 0) return false;
  int n = 0;
  while (n < size - 1) {
    int c = std::getc(file->stream);
    if (c == EOF) break;
    if (c == '\r') {
      int next = std::getc(file->stream);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file->stream);
      }
    }
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return n > 0;
}

// Unlike read_text_line, this drops the line end and also accepts a lone carriage return as one.
// An empty line is still a Line; End means no character was left.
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
    // Stops one character past the limit, leaving the rest of the line unread in the stream.
    if (line.size() > limit) break;
  }
  // Counts the bytes consumed, line end included: "abc" with CR LF gives 5, and a last line
  // without an end gives 3.
  if (taken) *taken = line.size() + ending;
  return line.size() > limit ? LineRead::TooLong : LineRead::Line;
}
