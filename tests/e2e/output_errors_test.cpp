// The error documents and human error lines as the built program writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

// Named apart from param_e2e.hpp's run_ovix: files compiled after this one in its group would
// otherwise call this one (one HOME for all, no NO_COLOR or TERM) where they mean that one.
RunResult ovix_in_shared_home(const std::vector<std::string>& args) {
  static TempDir home;
  return ovix(home, args);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(OutputErrors, JsonlUsageErrorIsOneCompactDocumentOnStdout) {
  const RunResult r = ovix_in_shared_home({"--jsonl", "frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}}\n")) << r.out;
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\"error\":{\"code\":2,")) << r.out;
  EXPECT_NE(r.out.find("\"kind\":\"usage\""), std::string::npos) << r.out;
}

TEST(OutputErrors, JsonUsageErrorIsOnePrettyDocumentOnStdout) {
  const RunResult r = ovix_in_shared_home({"frobnicate", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"error\": {");
  EXPECT_EQ(lines[2], "    \"code\": 2,");
  EXPECT_EQ(lines[lines.size() - 2], "  }");
  EXPECT_EQ(lines.back(), "}");
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

TEST(OutputErrors, HumanErrorsGoToStderrWithoutEscapesWhenRedirected) {
  const RunResult r = ovix_in_shared_home({"frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ovix::test
