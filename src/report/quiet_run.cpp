// qum's stages end a fatal condition through fatal_error, which prints the
// crash report through the display and ends the process. Here the display
// keeps what is printed and, as the process ends, writes it to standard
// error as one of qum-report's errors. What the stages write to the log and
// the cell file goes to unlinked temporary files, read back from there.
#include "report/quiet_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/alloc.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "companion/crash_report.h"
#include "console/display.h"
#include "report/study.h"

namespace report {

namespace {

std::string stage_file;

class QuietDisplay final : public console::Display {
 public:
  void show(const console::Screen&, bool) override {}
  void print(const char* text) override { printed_ += text; }
  void bell() override {}
  void shutdown(int status) override {
    if (status == 0) return;
    std::string where = "qum-report: " + (stage_file.empty() ? std::string("") : stage_file + ": ");
    // The control file's faults are on the log as "Error: ..." lines.
    if (run.log_file) {
      std::istringstream log(memory_file_text(run.log_file));
      std::string line;
      while (std::getline(log, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Error: ", 0) == 0) std::fprintf(stderr, "%s%s\n", where.c_str(), line.c_str() + 7);
      }
    }
    const std::string reason = companion::crash_reason(printed_).value_or(companion::trimmed(printed_));
    // The allocator's report spans lines; one line says it here.
    std::string one_line;
    for (char c : reason) {
      if (c == '\n' || c == '\t') c = ' ';
      if (c != ' ' || one_line.empty() || one_line.back() != ' ') one_line += c;
    }
    std::fprintf(stderr, "%s%s\n", where.c_str(), one_line.c_str());
    std::fflush(stderr);
  }

 private:
  std::string printed_;
};

}  // namespace

void install_quiet_display() {
  static QuietDisplay quiet;
  console::set_display(&quiet);
}

void set_stage_file(const std::string& file) { stage_file = file; }

// An unlinked temporary file: it has a descriptor, as the log's whole-line
// writes need, and leaves nothing behind on any end.
ManagedTextFile* open_memory_file(const char* name) {
  FILE* stream = std::tmpfile();
  if (!stream) throw ReportError(name, "no temporary file can be made to hold what qum's stages write");
  auto* file = static_cast<ManagedTextFile*>(guarded_alloc(sizeof(ManagedTextFile)));
  size_t length = std::strlen(name);
  file->name = static_cast<char*>(guarded_alloc(length + 1));
  std::memcpy(file->name, name, length + 1);
  file->stream = stream;
  return file;
}

std::string memory_file_text(ManagedTextFile* file) {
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

ManagedTextFile* close_memory_file(ManagedTextFile* file) { return close_managed_file(file); }

}  // namespace report
