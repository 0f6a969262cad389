// A finished run as the report reads it: the study (settings, variables,
// records in data order, cells) through the study API, and the run's log and
// result files through the finished-run reader. The data must still give
// the cell file the run wrote.
#pragma once

#include <stdexcept>
#include <string>

#include "companion/finished_run.h"
#include "study/study.h"

namespace report {

using study::Cell;
using study::Record;
using study::Variable;

// A fault of the report, with the file it concerns.
struct ReportError : std::runtime_error {
  ReportError(std::string file, const std::string& message) : std::runtime_error(message), file(std::move(file)) {}
  explicit ReportError(const study::Fault& fault)
      : ReportError(fault.line > 0 ? fault.file + ":" + std::to_string(fault.line) : fault.file, fault.message) {}
  std::string file;
};

// A study's faults, every one a line of qum-report's error.
struct StudyFaults : std::runtime_error {
  explicit StudyFaults(std::vector<study::Fault> faults)
      : std::runtime_error(faults.empty() ? "" : faults.front().text()), faults(std::move(faults)) {}
  std::vector<study::Fault> faults;
};

struct Fit {
  study::Study study;
  companion::FinishedRun run;  // finished, with its scores and probabilities
};

// Reads the run of `control`, named as qum was given it in `folder` (a
// sweep's start folder; empty: the working directory). Throws StudyFaults
// when the study cannot be read, ReportError when the run is not finished.
Fit read_fit(const std::string& control, const std::string& folder);

}  // namespace report
