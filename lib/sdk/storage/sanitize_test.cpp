/*
 * Checks the sanitisers and the hexadecimal prefix against tables of inputs and expected results.
 */
#include "sdk/storage/sanitize.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::sdk {
namespace {

struct Case {
  const char* input;
  const char* file_safe;
  const char* ident_safe;
};

// Both functions run on the same inputs to show where they part: ".." is "unknown" as a file name
// but "__" as an identifier.
TEST(Sanitizers, ReplaceEveryOtherCharacterAndNeverGiveAnUnsafeComponent) {
  const std::vector<Case> cases = {
      {"ZH2J-001.a_b", "ZH2J-001.a_b", "ZH2J_001_a_b"},
      {"a b/c", "a_b_c", "a_b_c"},
      {"/", "_", "_"},
      {"", "unknown", "unknown"},
      {".", "unknown", "_"},
      {"..", "unknown", "__"},
      {"...", "...", "___"},
      {"../x", ".._x", "___x"},
      {"caf\xc3\xa9", "caf__", "caf__"},
      {"a\\b\0c", "a_b", "a_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Inputs are C strings, so the one with an embedded NUL ends there and gives "a_b".
    EXPECT_EQ(file_safe_name(c.input), c.file_safe);
    EXPECT_EQ(ident_safe_name(c.input), c.ident_safe);
  }
}

TEST(LeadingHexRun, StopsAtTheFirstNonHexCharacter) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0aF9g12", "0aF9"}, {"g12", ""}, {"", ""}, {"DEADbeef", "DEADbeef"}, {"12-3", "12"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(leading_hex_run(in), out) << in;
}

}  // namespace
}  // namespace ovix::sdk
