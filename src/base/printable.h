// Texts that come from files or the command line (names, data tokens, log
// lines) are printed outside the screen escaped, so that no byte of them can
// drive the terminal: an escape sequence in a data file must not set the
// terminal's title or move its cursor.
#pragma once

#include <string>
#include <string_view>

// The text with every control character written as \xHH (two lower-case hex
// digits): bytes 0 to 31 and 127, the C1 controls U+0080 to U+009F written in
// UTF-8 (C2 80 to C2 9F), and the bytes 128 to 159 that are not part of a
// UTF-8 character (a terminal that reads 8-bit bytes takes them as C1
// controls). Every other byte stays as it is, so UTF-8 and Latin-1 letters
// print as themselves. With `keep_layout`, line feeds and tabs stay too: for
// a message whose line breaks are the program's own.
std::string printable(std::string_view text, bool keep_layout = false);
