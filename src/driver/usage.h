// What `qum --help` (or -h) and `qum --version` print. Either must be the
// exact first argument; any other first argument is a control file.
#pragma once

// The help or the version text for the first argument, or null when the
// argument names a control file.
const char* information_for_argument(const char* argument);

// The build's version: the project version and what `git describe` said of
// the sources when the build had git at hand ("unknown" without it).
const char* build_version();
