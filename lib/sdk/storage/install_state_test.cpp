/*
 * Runs the notice and the telemetry id against real files in a temporary home and compares both
 * the results and the bytes left on disk. Each scenario makes its own `TestHome`, so no flag or id
 * carries over. Most scenarios seed a file, call the function and read the file back; a second
 * call then shows that the state was really stored.
 */
#include "sdk/storage/install_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using testing::TestHome;

constexpr const char* kNotice =
    "\n\x1b[1mPrivacy Notice\x1b[0m\n"
    "Ovix SDK collects anonymous usage data to improve the product.\n"
    "No personal or sensitive information is collected.\n"
    "Privacy Policy: https://www.ovix.dev/en/terms/privacy\n"
    "If your environment has information security requirements, you can disable telemetry (no "
    "collection, no local storage, no upload) for the current process by setting:\n"
    "OVIX_TELEMETRY_DISABLE=1 <your_command>\n\n";

// The plain text is derived from the bold one by cutting the two escape sequences, 4 bytes each,
// so the tests hold one copy of the wording.
TEST(PrivacyNotice, TextWithAndWithoutBold) {
  EXPECT_EQ(privacy_notice_text(true), kNotice);
  std::string plain = kNotice;
  plain.replace(plain.find("\x1b[1m"), 4, "");
  plain.replace(plain.find("\x1b[0m"), 4, "");
  EXPECT_EQ(privacy_notice_text(false), plain);
}

// One starting state of storage.json and what the first call makes of it. A case with a null
// `after` needs a `before`, because the check then compares the file with it.
struct FlagsCase {
  const char* name;
  std::optional<const char*> before;  // none: no file
  bool printed;
  const char* after;  // nullptr: the file is left as it was
};

// The "false" case also shows that "other" survives and keeps its place ahead of the flag. Content
// that is not an object leaves nothing to keep, so the new file holds the flag alone.
TEST(PrivacyNotice, ShownOncePerDataRoot) {
  const std::vector<FlagsCase> cases = {
      {"no file", std::nullopt, true, "{\n  \"privacy_notice_shown\": true\n}"},
      {"already shown", R"({"z": 1, "privacy_notice_shown": true})", false, nullptr},
      {"false", R"({"other": "kept", "privacy_notice_shown": false})", true,
       "{\n  \"other\": \"kept\",\n  \"privacy_notice_shown\": true\n}"},
      {"a string", R"({"privacy_notice_shown": "true"})", true,
       "{\n  \"privacy_notice_shown\": true\n}"},
      {"not JSON", "{oops", true, "{\n  \"privacy_notice_shown\": true\n}"},
      {"an array", "[true]", true, "{\n  \"privacy_notice_shown\": true\n}"},
      {"null", "null", true, "{\n  \"privacy_notice_shown\": true\n}"},
  };
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    const fs::path file = home.storage_root() / "storage.json";
    if (c.before) test::write_file(file, *c.before);
    std::vector<std::string> printed;
    ensure_privacy_notice_shown([&](std::string_view text) { printed.emplace_back(text); }, true);
    EXPECT_EQ(printed.size(), c.printed ? 1u : 0u);
    if (c.printed && !printed.empty()) {
      EXPECT_EQ(printed[0], kNotice);
    }
    EXPECT_EQ(test::read_file(file), c.after ? c.after : *c.before);
    printed.clear();
    // The second call runs in the same home and must stay silent, whether the flag was there
    // before or has just been stored.
    ensure_privacy_notice_shown([&](std::string_view text) { printed.emplace_back(text); }, true);
    EXPECT_TRUE(printed.empty()) << "shown a second time";
  }
}

TEST(TelemetryId, KeptTrimmedOrCreated) {
  {
    TestHome home;
    const fs::path file = home.path() / ".ovix" / "telemetry" / "telemetry_id";
    const auto id = load_or_create_telemetry_id();
    ASSERT_TRUE(id);
    // The pattern fixes the version digit 4 and a variant digit of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    EXPECT_EQ(test::read_file(file), *id);
    EXPECT_EQ(load_or_create_telemetry_id(), id);
  }
  {
    TestHome home;
    const fs::path file = home.path() / ".ovix" / "telemetry" / "telemetry_id";
    test::write_file(file, "\n  not-a-uuid \r\n");
    EXPECT_EQ(load_or_create_telemetry_id(), "not-a-uuid");
    // Trimming applies to the returned value; the file keeps its surrounding whitespace.
    EXPECT_EQ(test::read_file(file), "\n  not-a-uuid \r\n");
  }
  {
    TestHome home;
    const fs::path file = home.path() / ".ovix" / "telemetry" / "telemetry_id";
    // Whitespace alone counts as no id, so a new one of 36 characters takes the file's place.
    test::write_file(file, " \n\t");
    const auto id = load_or_create_telemetry_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(test::read_file(file), *id);
  }
  {
    // The telemetry folder cannot be made: a file is in the way.
    TestHome home;
    test::write_file(home.path() / ".ovix" / "telemetry", "x");
    EXPECT_EQ(load_or_create_telemetry_id(), std::nullopt);
  }
}

}  // namespace
}  // namespace ovix::sdk
