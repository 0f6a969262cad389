// What a run tells its user once the screen is put back: in a terminal a
// short account of the run on the normal screen (how the fit ended and the
// files written, or after a fatal end the errors the log holds), and on
// standard error warnings about results that are written but not sound.
// Everything comes from the run state and the log on disk; neither the log
// nor a result file changes.
#pragma once

#include <string>
#include <vector>

// Notes the clock at the start of the run, for the time the summary gives.
void note_run_start();

// The account of a run ending with `status`, lines ended by "\n". Status 0
// (a cancelled fit included): one line with the control file, K, records,
// cells, the final log-likelihood, the outer iterations, how the fit ended
// and the time taken, then the files written, one a line. Status 1: the
// line naming a file that could not be opened and the system's reason, if
// that was the failure, then the log's "Error:" lines (at most 10) and the
// log's name (nothing of the log when the run had none of its own).
std::string end_of_run_summary(int status);

// Warnings about a finished run, one line each, without line ends: words
// of the control file that were ignored, pure types whose probabilities
// ended identical, records left unread, case keys that the cell file's cut
// leaves alike.
std::vector<std::string> end_of_run_warnings();

// The summary to the display (only a terminal shows it; off a terminal a
// failure's summary goes to standard error) and, after a normal end, the
// warnings to standard error.
void report_end_of_run(int status);
