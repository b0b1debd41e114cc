/*
 * Runs the program once with `--version` and a temporary home, expecting exit code 0 and the
 * version string within standard output.
 */
#include <gtest/gtest.h>

#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

TEST(OvixVersion, PrintsTheProgramVersion) {
  TempDir home;
  const RunResult r = ovix(home, {"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("2026.11.23"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ovix::test
