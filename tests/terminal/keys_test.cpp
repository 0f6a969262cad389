// The key decoder: lone ESC against the escape sequences of special keys.
#include "console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using console::KEY_ESC;
using console::KEY_SEQUENCE;
using console::KeyDecoder;

namespace {

// Decodes each chunk as one read, in order.
std::vector<int> decode(const std::vector<std::string>& chunks) {
  // One decoder serves all the chunks, so a sequence cut between reads can be completed: "\x1b[1"
  // then "5~n" must give one SEQ and 'n'.
  KeyDecoder decoder;
  std::vector<int> keys;
  for (const std::string& chunk : chunks) {
    // One slot per input byte, which relies on a read never yielding more keys than it has bytes.
    std::vector<int> out(chunk.size());
    size_t n = decoder.decode(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), out.data());
    // Only the first n slots hold keys; the zeros after them would otherwise count as keys.
    // Joining the reads hides which one yielded a key.
    keys.insert(keys.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  return keys;
}

const int SEQ = KEY_SEQUENCE;

}  // namespace

// Each row gets a fresh decoder through decode(), so an unfinished sequence cannot leak into the
// next row.
TEST(KeyDecoder, SeparatesLoneEscapeFromSequences) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"plain keys", {"ny"}, {'n', 'y'}},
      {"lone ESC", {"\x1b"}, {KEY_ESC}},
      {"ESC then y in a later read", {"\x1b", "y"}, {KEY_ESC, 'y'}},
      {"ESC last in a read after other keys", {"ab\x1b"}, {'a', 'b', KEY_ESC}},
      {"arrow up", {"\x1b[A"}, {SEQ}},
      {"arrow keys in application mode", {"\x1bOA\x1bOB"}, {SEQ, SEQ}},
      {"function key F5 with parameters", {"\x1b[15~"}, {SEQ}},
      {"modified arrow", {"\x1b[1;5C"}, {SEQ}},
      {"Linux console F1", {"\x1b[[A"}, {SEQ}},
      {"sequence between keys", {"x\x1b[Dy"}, {'x', SEQ, 'y'}},
      {"ESC followed by a letter is ESC and the letter", {"\x1bq"}, {KEY_ESC, 'q'}},
      {"two ESCs", {"\x1b\x1b"}, {KEY_ESC, KEY_ESC}},
      {"ESC before a sequence", {"\x1b\x1b[A"}, {KEY_ESC, SEQ}},
      {"sequence cut between reads", {"\x1b[1", "5~n"}, {SEQ, 'n'}},
      {"sequence cut after its introducer", {"\x1b[", "B"}, {SEQ}},
      {"unfinished sequence ended by a control byte", {"\x1b[1\ry"}, {SEQ, '\r', 'y'}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the label tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(decode(c.chunks), c.keys) << c.what;
}
