/*
 * Exercises manifest reading, verification, publication and the underlying file helpers against
 * real files in temporary directories. Small builders assemble manifest text around two fixed
 * payloads, so tests can vary one part and keep the rest valid. Tables of cases pin verdicts and
 * error texts, with messages compared whole where they are fully known and by prefix where the
 * tail is left open. The crash on a wrong artefact name is checked in a death test.
 */
#include "tactile_calibrator/contact_info/contact_info.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/sha256.hpp"
#include "support/bytes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::tactile {
namespace {

namespace fs = std::filesystem;

using ovix::test::bytes_of;

using ovix::test::read_file;

// Binary mode keeps the bytes on disk equal to the string. The stream is flushed and closed when
// it goes out of scope, so the file is complete once this returns.
void write_text(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// The lengths matter: 13 bytes here and 10 in kNpz are the literal `bytes` values in the expected
// manifest text below.
const Bytes kWeights = bytes_of("weights-bytes");
const Bytes kNpz = bytes_of("npz-bytes!");

// Arguments are spliced in as raw JSON, which lets a case pass an invalid value such as -1.
// `extra` lands directly after the entries object, so it has to begin with its own comma. Doubled
// braces in the format string come out as single ones.
std::string manifest(std::string_view version, std::string_view contract, std::string_view entries,
                     std::string_view extra = "") {
  return fmt::format(R"({{"format_version": {}, "contract": {}, "entries": {}{}}})", version,
                     contract, entries, extra);
}

// Uses the true sizes and digests of the payloads, although the tests that read a manifest built
// from this never create the data files: reading alone does not look at them.
std::string good_entries() {
  return fmt::format(R"({{"contact.npz": {{"sha256": "{}", "bytes": {}}},
                        "contact.safetensors": {{"sha256": "{}", "bytes": {}}}}})",
                     base::sha256_hex(kNpz), kNpz.size(), base::sha256_hex(kWeights),
                     kWeights.size());
}

constexpr std::string_view kContract = R"({"tactile_pixels": 744, "state_dim": 40})";

TEST(PublishContactModel, WritesTheThreeFilesAndTheManifestLayout) {
  test::TempDir tmp;
  // Neither `a` nor `model` exists yet, so the publication also has to create the parent
  // directory.
  const fs::path dir = tmp / "a" / "model";
  ASSERT_TRUE(publish_contact_model(dir, kWeights, kNpz, {"SN1", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_file(dir / "contact.safetensors"), "weights-bytes");
  EXPECT_EQ(read_file(dir / "contact.npz"), "npz-bytes!");
  EXPECT_FALSE(fs::exists(dir / "contact.json.tmp"));
  // Comparing the whole text pins the member order, the indentation, the explicit nulls and the
  // lack of a final newline.
  const std::string expected = fmt::format(
      "{{\n"
      "  \"format_version\": 1,\n"
      "  \"contract\": {{\n"
      "    \"tactile_pixels\": 744,\n"
      "    \"state_dim\": 40\n"
      "  }},\n"
      "  \"entries\": {{\n"
      "    \"contact.npz\": {{\n"
      "      \"sha256\": \"{}\",\n"
      "      \"bytes\": 10\n"
      "    }},\n"
      "    \"contact.safetensors\": {{\n"
      "      \"sha256\": \"{}\",\n"
      "      \"bytes\": 13\n"
      "    }}\n"
      "  }},\n"
      "  \"provenance\": {{\n"
      "    \"device_sn\": \"SN1\",\n"
      "    \"run_id\": null,\n"
      "    \"trained_at\": null\n"
      "  }}\n"
      "}}",
      base::sha256_hex(kNpz), base::sha256_hex(kWeights));
  EXPECT_EQ(read_file(dir / "contact.json"), expected);
  // Nothing but the three artefacts is left behind.
  int count = 0;
  // The iterator lists dot files too, so a leftover hidden temporary would raise the count above
  // 3.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++count;
  EXPECT_EQ(count, 3);

  // Round trip: what was published must read back, verify, and return the payloads byte for byte.
  auto info = read_contact_info(dir);
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->provenance.device_sn, "SN1");
  auto verdict = verify_contact_info(**info, dir);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->verdict, ContactVerdict::Match);
  EXPECT_EQ(verdict->safetensors, kWeights);
  EXPECT_EQ(verdict->npz, kNpz);
}

TEST(PublishContactModel, AFailedStepLeavesTheSentinel) {
  test::TempDir tmp;
  const fs::path dir = tmp / "m";
  fs::create_directories(dir / "contact.npz" / "inner");  // the rename onto it fails
  auto r = publish_contact_model(dir, kWeights, kNpz, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CalibratorError::Kind::ModelParse);
  EXPECT_TRUE(r.error().message().starts_with("contact_info: rename ")) << r.error().message();
  // The sentinel was written before the failing step, and the sequence stopped before the
  // manifest, so a reader finds the mark but no contact.json.
  EXPECT_EQ(read_file(dir / "contact.json.tmp"), "publishing");
  EXPECT_FALSE(fs::exists(dir / "contact.json"));
}

// Each error text holds a `{}` for the manifest path, known only once the case has its temporary
// directory. It is matched as a prefix, so cases ending in "parse {}: " leave the JSON reader's
// own wording open.
TEST(ReadContactInfo, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Columns count from 1. In the duplicate case 22 characters precede the second key, whose 16
  // characters including quotes end at column 38. In the missing-entries case column 72 is the
  // final closing brace, where the reader stands once the object is done.
  const Case cases[] = {
      {"version 1", manifest("1", kContract, good_entries()), ""},
      {"version 0 is accepted", manifest("0", kContract, good_entries()), ""},
      {"version 2", manifest("2", kContract, good_entries()),
       "unsupported: contact_info: {} declares format_version 2 > supported 1"},
      {"unknown keys ignored",
       manifest("1", R"({"tactile_pixels": 744, "x": [1], "state_dim": 40})", good_entries(),
                R"(, "note": {"a": null})"),
       ""},
      {"duplicate key", R"({"format_version": 1, "format_version": 1})",
       "model parse: contact_info: parse {}: duplicate field `format_version` at line 1 column "
       "38"},
      {"missing entries",
       R"({"format_version": 1, "contract": {"tactile_pixels": 1, "state_dim": 2}})",
       "model parse: contact_info: parse {}: missing field `entries` at line 1 column 72"},
      {"not json", "{", "model parse: contact_info: parse {}: "},
      {"negative version", manifest("-1", kContract, good_entries()),
       "model parse: contact_info: parse {}: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path json = tmp / "contact.json";
    write_text(json, c.text);
    auto info = read_contact_info(tmp.path());
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error().to_string();
      ASSERT_TRUE(info->has_value());
      EXPECT_EQ((*info)->contract, (ContactContract{744, 40}));
      EXPECT_EQ((*info)->provenance, Provenance{});
      EXPECT_EQ((*info)->entries.size(), 2u);
    } else {
      ASSERT_FALSE(info);
      // fmt::runtime is needed because the format string comes from the table and cannot be
      // checked at compile time.
      const std::string expected = fmt::format(fmt::runtime(c.error), json.string());
      EXPECT_TRUE(info.error().to_string().starts_with(expected)) << info.error().to_string();
    }
  }
}

TEST(ReadContactInfo, AbsentManifestIsNone) {
  test::TempDir tmp;
  auto info = read_contact_info(tmp.path());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());
}

TEST(ReadContactInfo, ManifestSizeLimit) {
  test::TempDir tmp;
  std::string text = manifest("1", kContract, good_entries());
  // Padding with spaces keeps the JSON valid, so only the size decides: 65,536 bytes is still
  // accepted, and the one space added below makes 65,537, which is refused.
  text.resize(65'536, ' ');
  write_text(tmp / "contact.json", text);
  EXPECT_TRUE(read_contact_info(tmp.path()));
  text.push_back(' ');
  write_text(tmp / "contact.json", text);
  auto r = read_contact_info(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("contact_info: {} is 65537 bytes, above 65536-byte limit",
                        (tmp / "contact.json").string()));
}

TEST(VerifyContactInfo, Verdicts) {
  test::TempDir tmp;
  ASSERT_TRUE(publish_contact_model(tmp.path(), kWeights, kNpz, {}));
  // The first dereference unwraps the Result, the second the optional. Each case below edits a
  // copy of this manifest while the files on disk stay as published.
  const ContactInfo good = **read_contact_info(tmp.path());

  struct Case {
    const char* name;
    ContactInfo info;
    ContactVerdict expected;
  };
  std::vector<Case> cases;
  cases.push_back({"match", good, ContactVerdict::Match});
  {
    ContactInfo i = good;
    // Both genuine entries still match their files, so the count of three alone causes the
    // mismatch.
    i.entries["contact.json"] = FileEntry{"x", 1};
    cases.push_back({"third entry", i, ContactVerdict::FingerprintMismatch});
  }
  {
    ContactInfo i = good;
    // Digests are compared as plain strings, so the same hexadecimal value in capitals does not
    // match.
    for (char& ch : i.entries["contact.npz"].sha256) ch = static_cast<char>(std::toupper(ch));
    cases.push_back({"uppercase digest", i, ContactVerdict::FingerprintMismatch});
  }
  {
    ContactInfo i = good;
    i.entries["contact.npz"].bytes += 1;
    cases.push_back({"wrong size", i, ContactVerdict::FingerprintMismatch});
  }
  {
    ContactInfo i = good;
    // Map keys are const in place, so the node is taken out, renamed and put back. The count stays
    // at two, which leaves the failed lookup by name as the cause.
    auto entry = i.entries.extract("contact.npz");
    entry.key() = "contact.NPZ";
    i.entries.insert(std::move(entry));
    cases.push_back({"renamed entry", i, ContactVerdict::FingerprintMismatch});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = verify_contact_info(c.info, tmp.path());
    // A mismatch is a successful result carrying a verdict; an error would mean that a file could
    // not be read.
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->verdict, c.expected);
  }
}

TEST(VerifyContactInfo, ContractIsCheckedBeforeAnyFileIsRead) {
  test::TempDir tmp;  // holds no data files at all
  ContactInfo info;
  // 745 is one more than the contract's 744 pixels. With no data files present, an attempted read
  // would return an error, so getting a verdict shows that none was made.
  info.contract = {745, 40};
  auto v = verify_contact_info(info, tmp.path());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->verdict, ContactVerdict::ContractMismatch);
  info.contract = {744, 40};
  // Two correctly named entries get past the count and name checks, so the first read is reached
  // and its failure comes back as an error, not as a verdict.
  info.entries = {{"contact.npz", {}}, {"contact.safetensors", {}}};
  auto missing = verify_contact_info(info, tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("contact_info: inspect "));
}

TEST(ReadArtifact, RefusesWhatIsNotARegularFileWithinTheLimit) {
  test::TempDir tmp;
  write_text(tmp / "f", "12345");
  fs::create_symlink(tmp / "f", tmp / "link");
  fs::create_directory(tmp / "d");
  // A blocking open of a FIFO without a writer would hang, so this case also depends on the type
  // being checked before the open.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  // The limit is inclusive: 5 bytes pass with limit 5, and the same file is refused with limit 4
  // in the table.
  EXPECT_EQ(*read_artifact(tmp / "f", 5), bytes_of("12345"));
  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string message;
  };
  const std::string rule = " must be a regular file (symlinks and special files are rejected)";
  // The link points to a regular file far below 100 bytes, so the link itself can be the only
  // reason for its refusal.
  const Case cases[] = {
      {tmp / "link", 100, "contact_info: " + (tmp / "link").string() + rule},
      {tmp / "d", 100, "contact_info: " + (tmp / "d").string() + rule},
      {tmp / "fifo", 100, "contact_info: " + (tmp / "fifo").string() + rule},
      {tmp / "f", 4, "contact_info: " + (tmp / "f").string() + " is 5 bytes, above 4-byte limit"},
      {tmp / "none", 4,
       "contact_info: inspect " + (tmp / "none").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = read_artifact(c.path, c.limit);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().to_string(), "model parse: " + c.message);
  }
}

TEST(WriteFileAtomically, ReplacesTheTargetThroughAHiddenTemporary) {
  test::TempDir tmp;
  write_text(tmp / "x", "old");
  ASSERT_TRUE(write_file_atomically(tmp / "x", bytes_of("new")));
  EXPECT_EQ(read_file(tmp / "x"), "new");

  // A directory where the temporary would go fails the create and names the temporary.
  auto bad = write_file_atomically(tmp / "missing" / "x", bytes_of("a"));
  ASSERT_FALSE(bad);
  // The prefix stops just before the counter, whose value the test does not fix; the search for
  // ".tmp: ..." below picks the message up after it.
  const std::string prefix =
      fmt::format("contact_info: create {}/.x.write.{}.", (tmp / "missing").string(), ::getpid());
  EXPECT_TRUE(bad.error().message().starts_with(prefix)) << bad.error().message();
  EXPECT_TRUE(bad.error().message().find(".tmp: No such file or directory") != std::string::npos);

  // A bare name has no directory part in which to place the temporary file.
  auto no_parent = write_file_atomically("x", bytes_of("a"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "contact_info: x has no parent");
  auto bad_name = write_file_atomically(tmp / "\xff", bytes_of("a"));
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().message().starts_with("contact_info: invalid file name "));
}

TEST(ArtifactLimitDeathTest, OtherNamesAreAProgrammingError) {
  // Together these lines cover both limits, 65,536 for the manifest and 67,108,864 for a data
  // file, and the joining of directory and name.
  EXPECT_EQ(artifact_limit("/m", "contact.json").limit, 65'536u);
  EXPECT_EQ(artifact_limit("/m", "contact.npz").path, fs::path("/m/contact.npz"));
  EXPECT_EQ(artifact_limit("/m", "contact.safetensors").limit, 67'108'864u);
  // The call runs in a child process, which must exit with code 70 and print the given text to
  // stderr. The sentinel's name is used because it lies in the same directory but is not one of
  // the three artefacts.
  EXPECT_EXIT(artifact_limit("/m", "contact.json.tmp"), testing::ExitedWithCode(70),
              "callers only use canonical artifact names");
}

}  // namespace
}  // namespace ovix::tactile
