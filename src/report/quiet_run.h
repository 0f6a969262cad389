// What qum-report needs to run qum's own stages inside itself: a display
// that shows nothing, a fatal end of a stage turned into qum-report's own
// error (the file it concerns, the log's "Error:" lines, the reason) with
// exit status 1, and managed files with no name on disk, so the stages
// leave no file behind.
#pragma once

#include <string>

struct ManagedTextFile;

namespace report {

// Called once before any stage runs.
void install_quiet_display();

// The file the stages now at work concern; a fatal end names it.
void set_stage_file(const std::string& file);

// A managed text file with no name on disk (gone when closed); `name` is
// what messages print. Throws ReportError when none can be made.
ManagedTextFile* open_memory_file(const char* name);
// Everything written to it so far.
std::string memory_file_text(ManagedTextFile* file);
// Closes it; returns null for the caller to store.
ManagedTextFile* close_memory_file(ManagedTextFile* file);

}  // namespace report
