// The reinstall footer names only what can work where it is printed.
#include "app/reinstall_footer.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

TEST(ReinstallFooter, NamesTheSkillsSyncOnlyWhereItCanWork) {
  const std::string build =
      "  in a checkout of the source: ./scripts/install-deps && cmake --preset default && cmake "
      "--build --preset default && build/bin/ovix --version\n";
  const std::string set_repo =
      "  set OVIX_CLI_UPDATE_REPO to the release repository (owner/name), then: ovix update "
      "--skills\n";
  struct Case {
    const char* what;
    ReinstallAfter after;
    bool repository;
    std::string lines;
  };
  const Case cases[] = {
      {"a failure, with a repository", ReinstallAfter::Failure, true,
       build + "  ovix update --skills\n"},
      {"a failure, without one", ReinstallAfter::Failure, false, build + set_repo},
      // The sync that just failed is not offered again.
      {"a failed sync, with a repository", ReinstallAfter::SkillsSync, true, build},
      {"a failed sync, without one", ReinstallAfter::SkillsSync, false, build + set_repo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reinstall_footer_lines(c.after, c.repository), c.lines);
  }
}

}  // namespace
}  // namespace ovix::cli
