// What the stages use of the console: the screen layout with its three
// windows, the log channel (log window and log file), the progress channel,
// the fatal and non-fatal error reports, and message formatting into the one
// shared message buffer.
#pragma once

#include <cstdint>
#include <string>

// Formats into run.message_buffer; the result is cut at 254 characters.
void format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats whole, in storage of its own: for lines that name a file, which
// are never cut.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

void setup_screen();
void define_window(int16_t index, int16_t left, int16_t top, int16_t right, int16_t bottom,
                   int16_t clear_attribute, int16_t text_attribute, int16_t frame_attribute);
void draw_window(int16_t index, const char* title);
void select_window(int16_t index);
// Row and column relative to the current output area.
void put_text_at(int16_t attribute, int16_t row, int16_t column, const char* text);

void log_line(const char* text);
void progress_line(const char* text);
void show_free_memory();

// Prints the crash report (CRASH_HEADING, then the text) and ends the run
// with status 1.
[[noreturn]] void fatal_error(const char* text);
inline constexpr const char* CRASH_HEADING = "QUM crashed for the following reason:";
void note_error(const char* text);
// A file could not be opened: keeps "qum: cannot open NAME: reason" for the
// end-of-run summary, then fatal_error with `text`. The reason is `reason`
// when given, otherwise the system's for errno, which the caller leaves as
// the failed call set it.
[[noreturn]] void open_failed(const char* name, const char* text, const char* reason = nullptr);

// The log file's name for the control file argument: the argument up to the
// first "." of its name part (after the last "/") that is not the name part's
// first character, the name part lower-cased, then ".log".
char* log_name_for(const char* argument);
// Opens the log, locked so that a second run of the same study ends at once
// ("Another run is using %s.") and changes no file.
void create_log_file(const char* argument);
// Closes the log at the normal end; a failure ends the run.
void close_log_file();

// "Error writing %s." with the file's name, through fatal_error.
struct ManagedTextFile;
[[noreturn]] void writing_failed(const char* name);
// Ends the run that way when a write to the file has failed.
void check_written(const ManagedTextFile* file);
// Writes out the file's buffer; ends the run that way on failure.
void flush_written(ManagedTextFile* file);
