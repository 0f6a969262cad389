// The help and version texts. The version is the build's own: the project
// version and, when the build had git at hand, what `git describe` said of
// the sources; a build without the generated header says "unknown".
#include "driver/usage.h"

#include <cstring>
#include <string>

#include "base/run_state.h"

#if __has_include("qum_version.h")
#include "qum_version.h"
#endif
#ifndef QUM_BUILD_VERSION
// The value must be a string literal, because version_text joins it to its neighbours by literal
// concatenation: with this fallback the line reads "qum unknown".
#define QUM_BUILD_VERSION "unknown"
#endif

namespace {

// The adjacent literals form one string, so each line needs its own \n. The title is missing here
// because help_text puts run.title in front. The defaults and limits quoted, such as 500
// iterations, are plain text: a change to the values in force has to be repeated here by hand.
const char HELP_BODY[] =
    "Usage: qum CONTROL-FILE     fit the model the control file describes\n"
    "       qum --help | -h      print this help\n"
    "       qum --version        print the version\n"
    "\n"
    "Fits a grade of membership model (K fuzzy pure types) to categorical data.\n"
    "In a terminal it shows its progress on a full screen (ESC cancels the fit);\n"
    "otherwise it is silent. Further arguments are ignored.\n"
    "\n"
    "Control file statements (each ends with \";\", comments are /* ... */):\n"
    "  INFILE file [NOID];          the data file; NOID: no case key on its lines\n"
    "  INPUT id v1 v2 ...;          the case key, then the variables in column order\n"
    "  INTERNAL v ...;              the variables that enter the model\n"
    "  EXTERNAL v ...;              variables only carried into patterns and tables\n"
    "  PROFILES k;                  K, the number of pure types\n"
    "  RECORDS n;                   most records read (default 4001, at most 16249)\n"
    "  INLAMBDA DEFAULT|RANDOM|PURE1|file [NOFIT];  start of the probabilities\n"
    "  INGAMMA DEFAULT|RANDOM|PURE1|file [NOFIT];   start of the scores\n"
    "  GAMMAFIT GRADIENT|EM;        gradient or EM score update\n"
    "  LAMBDAFIT GRADIENT|EM;       gradient or EM probability update\n"
    "  GRADIENT;                    both updates by gradient\n"
    "  SEED n;                      RANDOM starts draw from seed n, not the clock\n"
    "  MISSING [code ...];          codes that are missing answers, left out of the\n"
    "                               fit (no code: -1, an empty field, NA, \".\")\n"
    "  TOLERANCE r;                 stop when a relative change is below r (1e-5)\n"
    "  ITERATIONS n;                most outer iterations (default 500)\n"
    "  EM;                          both updates by EM, which reach the maximum\n"
    "  ACCELERATE;                  SQUAREM steps over the EM iterations\n"
    "\n"
    "Files a run writes, named after the control file (study.ctl here):\n"
    "  study.log     the log: control file, summary, tables, iterations, results\n"
    "  study.cel     per record: its key and its cell (response pattern) number\n"
    "  study.gam     per cell: frequency, codes and the K scores\n"
    "  study.lam     the pure type probabilities, readable back as an INLAMBDA file\n"
    "  scratch.tmp   an empty file in the working directory\n"
    "\n"
    "Exit status:\n"
    "  0  the run completed (a cancelled fit too; its results are written)\n"
    "  1  a fatal error (the crash report and the log say why) or an ending signal\n";

// The string is built on the first call and then kept until the process exits, which is what lets
// information_for_argument hand out its c_str(). A local string would leave that pointer dangling.
// run.title is read at that first call, so a later change to it would not show.
const std::string& help_text() {
  static const std::string text = std::string(run.title) + "\n" + HELP_BODY;
  return text;
}

// Kept in a static for the same reason as help_text: the caller receives a bare pointer into it.
const std::string& version_text() {
  static const std::string text = std::string(run.title) + "\nqum " QUM_BUILD_VERSION "\n";
  return text;
}

}  // namespace

const char* build_version() { return QUM_BUILD_VERSION; }

// The pointer returned belongs to a static string, so the caller must not free it, and it stays
// valid while the text is printed.
const char* information_for_argument(const char* argument) {
  // strcmp must not be given a null pointer. Null in gives null out, and run_program then reports
  // the missing control file itself.
  if (!argument) return nullptr;
  // The whole argument has to match, case included: "-h" gives the help, while "-H" or "--help=x"
  // falls through to null and is opened as a control file.
  if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) return help_text().c_str();
  if (std::strcmp(argument, "--version") == 0) return version_text().c_str();
  return nullptr;
}
