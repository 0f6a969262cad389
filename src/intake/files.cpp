// The file set of a run: the data file, the start value files and the
// scratch file are opened, then the three result files are created next to
// the control file, all before a single data line is read.
#include <cerrno>
#include <cstring>

#include "base/alloc.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/signals.h"
#include "intake/intake.h"

namespace {

// directory + base + extension in a buffer of at least 80 bytes.
char* join_output_name(const char* directory, size_t directory_length, const char* base,
                       const char* extension) {
  size_t base_length = std::strlen(base);
  size_t length = directory_length + base_length + std::strlen(extension);
  char* name = static_cast<char*>(guarded_alloc(length + 1 < 80 ? 80 : length + 1));
  std::memcpy(name, directory, directory_length);
  std::memcpy(name + directory_length, base, base_length);
  std::strcpy(name + directory_length + base_length, extension);
  return name;
}

}  // namespace

OutputNameParts split_output_name(const char* path) {
  OutputNameParts parts;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  parts.directory_length = static_cast<size_t>(name - path);
  // A "." that begins the name part (".hidden") starts no extension.
  const char* dot = name[0] ? std::strrchr(name + 1, '.') : nullptr;
  parts.name = name;
  parts.name_length = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  return parts;
}

void open_input_files() {
  const RunSettings& s = run.settings;
  if (!s.data_file_name) fatal_error("No input data file was specified.");
  run.data_file = open_managed_file(s.data_file_name, "rt");
  if (!run.data_file) open_failed(s.data_file_name, "Error opening input data file.");
  if (s.lambda_file_name) {
    run.lambda_in_file = open_managed_file(s.lambda_file_name, "rt");
    if (!run.lambda_in_file) open_failed(s.lambda_file_name, "Error opening input lambda file.");
  }
  if (s.gamma_file_name) {
    run.gamma_in_file = open_managed_file(s.gamma_file_name, "rt");
    if (!run.gamma_in_file) open_failed(s.gamma_file_name, "Error opening input gamma file.");
  }
  const char* control = text_or_empty(s.control_file_name);
  run.control_name_copy = guarded_copy(control, std::strlen(control));
  // Nothing is ever written to the scratch file; failing to create it is no fault.
  run.scratch_file = open_managed_file("scratch.tmp", "wt");
}

void open_output_files() {
  const char* path = run.control_name_copy;
  OutputNameParts parts = split_output_name(path);
  run.output_base_name = static_cast<char*>(guarded_alloc(parts.name_length + 1));
  std::memcpy(run.output_base_name, parts.name, parts.name_length);

  run.cell_file_name = join_output_name(path, parts.directory_length, run.output_base_name, ".cel");
  run.gamma_out_name = join_output_name(path, parts.directory_length, run.output_base_name, ".gam");
  run.lambda_out_name = join_output_name(path, parts.directory_length, run.output_base_name, ".lam");

  // All three are created before any of them is tested. Each is written
  // under a temporary name, so the files of an earlier run stay as they are
  // until this run ends normally (and a start file may be one of them).
  // The first that fails is named, with the system's reason.
  const char* failed = nullptr;
  int reason = 0;
  auto create = [&](const char* name) {
    ManagedTextFile* file = open_result_file(name);
    if (!file && !failed) {
      failed = name;
      reason = errno;
    }
    return file;
  };
  run.cell_file = create(run.cell_file_name);
  run.gamma_out_file = create(run.gamma_out_name);
  run.lambda_out_file = create(run.lambda_out_name);
  if (failed) {
    errno = reason;
    open_failed(failed, "Error opening output model files.");
  }
}

void commit_output_files() {
  ManagedTextFile* files[] = {run.cell_file, run.gamma_out_file, run.lambda_out_file};
  for (ManagedTextFile* file : files)
    if (!finish_result_file(file)) writing_failed(file->name);
  // No ending signal comes between the renames.
  console::SignalHold hold;
  for (ManagedTextFile* file : files)
    if (!commit_result_file(file)) writing_failed(file->name);
}
