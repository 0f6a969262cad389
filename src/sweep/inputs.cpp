// The user's study through the study API, and what the sweep adds to it.
#include "sweep/inputs.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace sweep {

StudyError::StudyError(std::vector<std::string> l)
    : std::runtime_error(l.empty() ? std::string("study error") : l.front()), lines(std::move(l)) {}

void throw_faults(const std::vector<study::Fault>& faults) {
  if (faults.empty()) return;
  std::vector<std::string> lines;
  for (const study::Fault& fault : faults) lines.push_back("qum-sweep: " + fault.text());
  throw StudyError(lines);
}

Inputs read_inputs(const fs::path& control) {
  study::Outcome<study::Study> read = study::read_study(control.string());
  throw_faults(read.faults);
  Inputs inputs;
  inputs.study = std::move(*read.value);
  const study::Study& s = inputs.study;
  // The sweep's starts differ only in their start probabilities.
  if (!s.settings.probabilities.fit)
    throw StudyError({"qum-sweep: " + control.string() +
                      ": INLAMBDA ... NOFIT holds the pure type probabilities fixed, so every start would give "
                      "the same fit; remove NOFIT to sweep"});
  inputs.control = fs::absolute(control).lexically_normal();
  inputs.control_name = control.filename().string();
  inputs.data = fs::absolute(s.files.data).lexically_normal();
  // qum opens a start score file whenever INGAMMA names one.
  if (!s.files.score_start.empty()) {
    inputs.gamma = fs::absolute(s.files.score_start).lexically_normal();
    if (!std::ifstream(inputs.gamma, std::ios::binary) || fs::is_directory(inputs.gamma))
      throw_faults({{s.files.score_start, 0, "Error opening input gamma file."}});
  }
  // The inputs' bytes name the plan too: a sweep resumed on changed data
  // must not keep results of the old data.
  // Only plain files are hashed, a piece at a time: a device or a pipe
  // (INGAMMA /dev/zero;) has no bytes that could name a plan and would be
  // read without end.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const fs::path& input : {inputs.data, inputs.gamma}) {
    if (input.empty()) continue;
    std::error_code error;
    if (!fs::is_regular_file(input, error))
      throw StudyError({"qum-sweep: " + input.string() +
                        " is not a plain file: a sweep names its plan by the bytes of its input files"});
    std::ifstream in(input, std::ios::binary);
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); ++i)
        hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 0x100000001b3ULL;
      if (!in) break;
    }
  }
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  inputs.inputs_hash = hex;
  for (int j = 0; j < s.internal_count; ++j) inputs.levels.push_back(s.variables[static_cast<size_t>(j)].levels());
  return inputs;
}

}  // namespace sweep
