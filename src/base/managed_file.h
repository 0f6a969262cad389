// The managed text file: an open stream with a copy of its name, a private
// 10240-byte full buffer, a line counter and an end flag. Every file of a run
// is one. Files are DOS text files: each line end written is CR LF, and on
// reading a CR right before an LF is dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

inline constexpr int MANAGED_BUFFER_SIZE = 10240;

struct ManagedTextFile {
  FILE* stream = nullptr;
  char* name = nullptr;     // owned copy of the name it was opened with
  char* buffer = nullptr;   // owned, the stream's full buffer
  int16_t line_count = 0;   // lines/records taken by the reader, or ended by write_newline
  int16_t at_end = 0;       // set by a reader that met the end of the file
};

// Creates `name` as a new file for writing and returns its descriptor (-1
// with errno on failure): a plain file or a link of that name is removed
// first (a link's target is kept), and the file is created exclusively and
// not through a link, so no other file is ever written through the name. A
// folder, a device or a pipe of that name is left alone and fails.
int create_new_file(const char* name, mode_t mode);

// mode is "rt" (read) or "wt" (write: a plain file or a link of that name is
// removed and a new file created, so a link or a second name of another file
// is never written through; a folder, a device or a pipe of that name is
// left alone and gives null). Null when the file cannot be opened; nothing
// is allocated then.
ManagedTextFile* open_managed_file(const char* name, const char* mode);

// Closes the stream (what is buffered is written), releases the record and
// returns null for the caller to store. A result file not committed loses
// its temporary.
ManagedTextFile* close_managed_file(ManagedTextFile* file);

// False once a write to the file has failed (a full disk, an I/O error).
bool write_succeeded(const ManagedTextFile* file);
// Writes out what is buffered; false when that or an earlier write failed.
bool flush_managed_file(ManagedTextFile* file);

// -- the log ---------------------------------------------------------------------
// Opens `name` for writing without emptying it, takes an exclusive lock on it
// without waiting, and only then empties it. A link to a plain file or a
// terminal is followed when the user running made it; a terminal, or a pipe
// that is itself the name, is written as it is. Null when it cannot be
// opened, with *held_elsewhere set when another process holds the lock (the
// file is then left as it was), and *refusal (when given) set to the reason
// when `name` is refused: a link of another user, a link to anything but a
// plain file or a terminal, or a device other than a terminal.
ManagedTextFile* open_locked_file(const char* name, bool* held_elsewhere, const char** refusal = nullptr);

// The text, LF written as CR LF, and a line end, written at once and nothing
// kept buffered. False when the line could not be written whole; the file is
// then cut back to where the line began, so it never ends in part of a line.
bool append_whole_line(ManagedTextFile* file, const char* text);

// Closes a written file and reports whether everything reached it.
bool close_written_file(ManagedTextFile*& file);

// -- result files --------------------------------------------------------------------
// What a result file's name takes while it is written.
inline constexpr const char* RESULT_TEMPORARY_SUFFIX = ".tmp";

// A result file is written under a temporary name in its own folder (the
// name with RESULT_TEMPORARY_SUFFIX added) and takes its name only when committed, so that a
// run that does not end normally leaves an earlier file of that name as it
// was. Null when the temporary cannot be created, or when `name` exists and
// is a folder or cannot be written.
ManagedTextFile* open_result_file(const char* name);

// Writes out the buffer, puts the content on the disk and closes the stream;
// false on any failure. The temporary stays until committed or discarded.
bool finish_result_file(ManagedTextFile* file);
// Renames the finished temporary over the result name; false on failure.
bool commit_result_file(ManagedTextFile* file);
// The temporary a result file is written to; null once committed, and for
// every other file.
const char* temporary_name(const ManagedTextFile* file);

// Removes every temporary of a result file not yet committed. Only
// async-signal-safe calls: a signal handler may use it.
void remove_result_temporaries_now();

// A whole file's bytes into `text`; false when it cannot be read or is a
// folder. For the programs that read a run's files back.
bool read_file_text(const char* path, std::string& text);

// -- scratch files -------------------------------------------------------------------
// A file with no name on disk (an unlinked temporary, gone when closed) for
// stages run inside another program: they write it as any file; `name` is
// what their messages print. Null when no temporary can be made.
ManagedTextFile* open_scratch_file(const char* name);
// Everything written to a scratch file so far.
std::string scratch_file_text(ManagedTextFile* file);

// Writing: every function below hands the stream its text in one fwrite
// (LFs written as CR LF), never a character at a time, so a long file costs
// one call and one lock of the stream per line (lines are built whole with
// base/line_text.h). A failed write is seen by write_succeeded and
// flush_managed_file.

// One record: the text, every LF in it written as CR LF, then a line end,
// written at once; adds 1 to line_count, as write_newline does.
void write_record(ManagedTextFile* file, std::string_view text);

// One line end (CR LF); adds 1 to line_count.
void write_newline(ManagedTextFile* file);

// Writes text without a line end, LF written as CR LF.
void write_text(ManagedTextFile* file, const char* text);

// What read_whole_line found.
enum class LineRead { End, Line, TooLong };

// Reads one line whole into `line`: its characters up to a line end (LF,
// CR LF or a lone CR), the line end itself dropped; a last line without a
// line end is still a line. End: nothing was left to read. TooLong: the line
// has more than `limit` characters; `limit` + 1 of them have been taken and
// the rest is left unread. `taken`, when given, receives the number of bytes
// taken from the file, line end included.
LineRead read_whole_line(ManagedTextFile* file, std::string& line, size_t limit, size_t* taken = nullptr);
