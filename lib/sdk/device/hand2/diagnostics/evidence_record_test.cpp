/*
 * Exercises evidence files end to end against real files in temporary directories: how they are
 * named, when a recent one suppresses another, which ones are pruned and what JSON they hold. A
 * file's name carries its time stamp, reason and codes, so most tests seed a directory with
 * write_evidence_file and then look up survivors by rebuilding the name with evidence_file_name.
 * Time is passed in as plain milliseconds, which lets the tests hit exact window edges without
 * waiting.
 */
#include "sdk/device/hand2/diagnostics/evidence_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

// Takes the reason first, while the aggregate below is filled in field order: codes, reason, a
// repeat count of 0, component.
DiagnosticsTrigger trigger_of(std::string reason, std::vector<DiagCodeKey> codes,
                              std::optional<std::uint8_t> component = std::nullopt) {
  return {std::move(codes), std::move(reason), 0, component};
}

using test::read_file;

// Counts entries of any kind, not just evidence files. The directory must exist, because this
// directory_iterator constructor throws on failure.
std::size_t count_entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(EvidenceNames, FolderAndFileNames) {
  // Characters outside the kept set become one underscore per byte, so the two-byte "é" gives
  // "__". Dots survive inside a name, but an empty name or one made of dots alone falls back to
  // "unknown" and so cannot point at the current or parent directory.
  struct {
    std::string sn, folder;
  } folders[] = {{"AB/12 x", "AB_12_x"}, {"", "unknown"},        {"...", "unknown"},
                 {"..", "unknown"},      {"a.b-c_d", "a.b-c_d"}, {"é", "__"}};
  for (const auto& c : folders) EXPECT_EQ(evidence_folder_name(c.sn), c.folder) << c.sn;

  // The stamp is padded to 13 digits, which makes the order of names match the order of times.
  // Each code is a two-digit component and a four-digit hex code.
  EXPECT_EQ(evidence_file_name(42, trigger_of("red_code", {{3, 0x2001}, {3, 0x2002}})),
            "0000000000042__red_code__03-2001_03-2002.json");
  // A trigger without codes still needs a code part in its name, and "none" fills it.
  EXPECT_EQ(evidence_file_name(1, trigger_of("reconnect", {})),
            "0000000000001__reconnect__none.json");
  // Only the first four codes reach the name, which bounds its length; 05-000E and 06-000F are
  // left out.
  auto six = trigger_of("red_code", {{1, 0xa}, {2, 0xb}, {3, 0xc}, {4, 0xd}, {5, 0xe}, {6, 0xf}});
  EXPECT_EQ(evidence_file_name(7, six),
            "0000000000007__red_code__01-000A_02-000B_03-000C_04-000D.json");
  EXPECT_EQ(evidence_code_text({3, 0x2001}), "01-03-2001");
}

TEST(EvidenceNames, DirectoryUnderDefaultLogDirIgnoringOverrides) {
  testing::TestHome home;
  // The serial number goes through the same folder cleaning as above, so "SN 1" ends up as "SN_1".
  EXPECT_EQ(evidence_dir("SN 1"), home.path() / ".ovix" / "logs" / "diagnostics_evidence" / "SN_1");
}

TEST(EvidenceRecord, TenMinuteWindowPerReasonAndCodes) {
  test::TempDir tmp;
  auto dir = tmp.path() / "dev";
  auto t = trigger_of("red_code", {{3, 0x2001}});
  // The single file that all cases below are compared with, stamped 1'000'000 ms.
  ASSERT_TRUE(write_evidence_file(dir, 1'000'000, t, "{}"));

  // The window is open at its far end: 599'999 ms after the stamp still counts as recent, 600'000
  // ms does not. Reason and codes must both match, so a change in either one makes the trigger new
  // even 100 ms later.
  struct Case {
    std::uint64_t now;
    DiagnosticsTrigger trigger;
    bool recent;
  } cases[] = {
      {1'000'000 + 599'999, t, true},
      {1'000'000 + 600'000, t, false},
      {1'000'100, trigger_of("red_code", {{3, 0x2002}}), false},
      {1'000'100, trigger_of("host_link", {{3, 0x2001}}), false},
      {999'000, t, true},  // a stamp in the future counts as new
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_recent_evidence(dir, c.now, c.trigger), c.recent) << c.now;
  }
  // A directory that does not exist yet means no evidence, not an error.
  EXPECT_FALSE(has_recent_evidence(tmp.path() / "missing", 1, t));

  // Leading '+' is a number; a lone sign or other text is not.
  auto other = tmp.path() / "signs";
  fs::create_directories(other);
  std::ofstream(other / "+1000000__red_code__03-2001.json") << "{}";
  EXPECT_TRUE(has_recent_evidence(other, 1'000'001, t));
  // Removed so that the last check rests on the two unparsable names alone; this file would still
  // match.
  fs::remove(other / "+1000000__red_code__03-2001.json");
  std::ofstream(other / "+__red_code__03-2001.json") << "{}";
  std::ofstream(other / "x1__red_code__03-2001.json") << "{}";
  EXPECT_FALSE(has_recent_evidence(other, 1'000'001, t));
}

TEST(EvidenceRecord, PastTwoHundredEntriesOnlyRepeatedCodesGo) {
  // The oldest file of each code stays; a file whose every code an older file has may go,
  // oldest first, at most as many as the directory holds above 200.
  test::TempDir tmp;
  auto dir = tmp.path() / "dev";
  fs::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "kept";  // counts as an entry, never removed
  // 199 evidence files plus notes.txt make exactly 200 entries, so nothing is pruned yet. With no
  // codes they all share "none" and count as repeats of the first file.
  for (std::uint64_t i = 0; i < 199; ++i) {
    ASSERT_TRUE(write_evidence_file(dir, 1000 + i, trigger_of("red_code", {}), "{}"));
  }
  EXPECT_EQ(count_entries(dir), 200u);
  // This write brings the directory to 201 entries, an excess of one, so one file goes: 1001, the
  // oldest after the protected first "none" file 1000.
  auto written = write_evidence_file(dir, 5000, trigger_of("red_code", {}), "{}");
  ASSERT_TRUE(written);
  EXPECT_EQ(count_entries(dir), 200u);
  EXPECT_TRUE(fs::exists(dir / evidence_file_name(1000, trigger_of("red_code", {}))))
      << "the oldest \"none\"";
  EXPECT_FALSE(fs::exists(dir / evidence_file_name(1001, trigger_of("red_code", {}))));
  EXPECT_TRUE(fs::exists(dir / evidence_file_name(1002, trigger_of("red_code", {}))));
  EXPECT_TRUE(fs::exists(*written));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  // 205 files of codes of their own: nothing may go though the directory holds more than 200.
  // Five files that repeat older codes then go as they come; one with a seen code and a new
  // one stays.
  auto mixed = tmp.path() / "mixed";
  // The directory is not created beforehand; the first write does that.
  for (std::uint16_t i = 0; i < 205; ++i) {
    ASSERT_TRUE(write_evidence_file(mixed, 1000 + i, trigger_of("red_code", {{3, i}}), "{}"));
  }
  // Every code here is below 205 and so already has an older file. The pairs, such as codes 1 and
  // 2, are spread over two older files, which shows that coverage is judged code by code and not
  // by one file holding the whole list.
  const std::vector<DiagCodeKey> repeats[] = {
      {{3, 0}}, {{3, 1}, {3, 2}}, {{3, 7}}, {{3, 8}}, {{3, 9}, {3, 10}}};
  for (std::size_t i = 0; i < std::size(repeats); ++i) {
    ASSERT_TRUE(write_evidence_file(mixed, 2000 + i, trigger_of("red_code", repeats[i]), "{}"));
  }
  // Code 0 is a repeat but 0xBEEF has no older file, so this one must stay: 205 originals plus
  // this file give the 206 entries expected next.
  ASSERT_TRUE(
      write_evidence_file(mixed, 2100, trigger_of("red_code", {{3, 0}, {3, 0xBEEF}}), "{}"));
  EXPECT_EQ(count_entries(mixed), 206u);
  EXPECT_TRUE(
      fs::exists(mixed / evidence_file_name(2100, trigger_of("red_code", {{3, 0}, {3, 0xBEEF}}))));
  for (std::size_t i = 0; i < std::size(repeats); ++i) {
    EXPECT_FALSE(
        fs::exists(mixed / evidence_file_name(2000 + i, trigger_of("red_code", repeats[i]))))
        << i;
  }
  for (std::uint16_t i = 0; i < 205; ++i) {
    EXPECT_TRUE(fs::exists(mixed / evidence_file_name(1000 + i, trigger_of("red_code", {{3, i}}))))
        << i;
  }
}

TEST(EvidenceRecord, WriteFailureIsReported) {
  test::TempDir tmp;
  // A regular file where a parent directory is needed makes creating the directory fail.
  std::ofstream(tmp.path() / "file") << "x";
  auto written = write_evidence_file(tmp.path() / "file" / "dev", 1, trigger_of("r", {}), "{}");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("failed to create"), std::string::npos) << written.error();
}

TEST(EvidenceDocument, SortedKeysNullsAndCodes) {
  // Keys are given out of order at both levels, so the expected text shows sorting inside nested
  // objects too.
  auto detail = base::json::Value::object(
      {{"zeta", 1}, {"alpha", base::json::Value::object({{"b", true}, {"a", nullptr}})}});
  auto doc =
      evidence_document({"SN1", std::nullopt}, trigger_of("red_code", {{3, 0x2001}}), 12, detail);
  EXPECT_EQ(doc,
            "{\n"
            "  \"detail\": {\n"
            "    \"alpha\": {\n"
            "      \"a\": null,\n"
            "      \"b\": true\n"
            "    },\n"
            "    \"zeta\": 1\n"
            "  },\n"
            "  \"firmware_version\": null,\n"
            "  \"sdk_version\": \"2026.11.9\",\n"
            "  \"serial_number\": \"SN1\",\n"
            "  \"trigger\": {\n"
            "    \"codes\": [\n"
            "      \"01-03-2001\"\n"
            "    ],\n"
            "    \"component\": null,\n"
            "    \"reason\": \"red_code\",\n"
            "    \"repeats_since_last\": 0,\n"
            "    \"unix_ms\": 12\n"
            "  }\n"
            "}");
  // Covers the values the full text above leaves out: a known firmware version, a component number
  // and an empty code list, which stays on one line.
  auto with = evidence_document({"SN1", "1.2.3"}, trigger_of("reconnect", {}, 3), 12, {});
  EXPECT_NE(with.find("\"firmware_version\": \"1.2.3\""), std::string::npos);
  EXPECT_NE(with.find("\"component\": 3"), std::string::npos);
  EXPECT_NE(with.find("\"codes\": []"), std::string::npos);
}

TEST(EvidenceRecord, SkippedEvidenceReadsNothing) {
  test::TempDir tmp;
  auto t = trigger_of("red_code", {{3, 0x2001}}, 3);
  // Counts how often the detail callback runs, which is what tells a skipped record from a saved
  // one.
  int detail_calls = 0;
  auto detail = [&](std::optional<std::uint8_t> component) {
    ++detail_calls;
    EXPECT_EQ(component, std::optional<std::uint8_t>(3));
    return base::json::Value::object({{"component", 3}});
  };
  auto first = record_diagnostics_evidence(tmp.path(), 10'000, {"SN1", "1.0"}, t, detail);
  ASSERT_TRUE(std::holds_alternative<EvidenceSaved>(first));
  auto text = read_file(std::get<EvidenceSaved>(first).path);
  EXPECT_NE(text.find("\"component\": 3"), std::string::npos);

  // Ten seconds after the first record the same reason and codes fall inside the ten-minute
  // window, so the call must return before asking for detail and the count stays at 1.
  auto second = record_diagnostics_evidence(tmp.path(), 20'000, {"SN1", "1.0"}, t, detail);
  EXPECT_TRUE(std::holds_alternative<EvidenceSkipped>(second));
  EXPECT_EQ(detail_calls, 1);
}

}  // namespace
}  // namespace ovix::sdk
