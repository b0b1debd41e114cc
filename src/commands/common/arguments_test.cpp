/*
 * Checks that a lone invalid byte becomes one U+FFFD while the text around it stays.
 */
#include "commands/common/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::cli {
namespace {

TEST(Arguments, RawTextsReplaceInvalidUtf8) {
  // The literals are split before "b" because b is a hex digit and would otherwise be read as part
  // of the \x escape.
  EXPECT_EQ(raw_argument_texts({"ok",
                                "a\xff"
                                "b"}),
            (std::vector<std::string>{"ok",
                                      "a\xEF\xBF\xBD"
                                      "b"}));
}

}  // namespace
}  // namespace ovix::cli
