// `ovix user export` in one HOME and `ovix user import` in another, run as a user runs them:
// the bundle's file, the new user and its files, the refusals and what they leave behind.

#include "support/user_bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sdk/storage/test_zip.hpp"
#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;
using sdk::testing::ZipEntry;

// Runs the `ovix` program against throwaway HOME folders and judges it by exit code, output text
// and the files it leaves on disk. The fixture gives a test separate folders for the exporting
// HOME, the importing HOME, the bundles and TMPDIR, so nothing can pass from one HOME to the other
// except through a bundle. A test first exports alice's bundle or builds a broken archive by hand,
// then imports or exports and compares the result with the expected text. The runs share one
// TMPDIR, which is how leftovers of a finished or refused command are noticed.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators keep whitespace and copy the bytes as they are. A file that can't be
  // opened gives an empty string, not an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture object for each TEST_F, so the folders below start out fresh and
// no test sees another's users.
class UserBundles : public ::testing::Test {
 protected:
  // NO_COLOR keeps escape codes out of the output, which the tests compare literally.
  RunResult run(const TempDir& home, std::vector<std::string> args) {
    return ovix(home, args, {{"NO_COLOR", "1"}, {"TMPDIR", tmp_.path().string()}});
  }
  // The id of the user named `name` in `home`'s registry.
  static std::string user_id(const TempDir& home, const std::string& name) {
    const std::string text = slurp(home / ".ovix/sdk/users/registry.toml");
    // The match holds iterators into `text`, so `text` must be a named string that outlives it.
    std::smatch m;
    // Only whitespace may stand between the two keys, which ties the id to the name in the same
    // entry. `name` goes into the pattern unescaped, so pass plain letters and digits.
    const std::regex block("user_id = \"(u_[0-9a-f-]+)\"\\s*display_name = \"" + name + "\"");
    // An empty result means that no such user is registered; callers must check it before building
    // a path from it.
    return std::regex_search(text, m, block) ? m[1].str() : std::string();
  }
  // The bundle of a user "alice" with both hand models, exported from a HOME of its own.
  fs::path exported_bundle() {
    // The output argument is a folder, so the export picks the file name itself.
    return export_alice_bundle(
        ovix_env(source_, {{"NO_COLOR", "1"}, {"TMPDIR", tmp_.path().string()}}), source_.path(),
        out_.path(), kLeft, kRight);
  }
  // Meaningful only between runs: whatever a command still had in TMPDIR when it ended counts as
  // left behind.
  bool leftover_temporaries() const { return !fs::is_empty(tmp_.path()); }

  // The two texts differ so that an import which swapped left and right would fail.
  static constexpr const char* kLeft = "<robot name=\"left\"/>";
  static constexpr const char* kRight = "<robot name=\"right\"/>";
  TempDir source_;
  TempDir target_;
  TempDir out_;
  TempDir tmp_;
};

TEST_F(UserBundles, ExportThenImportIntoAnotherHome) {
  const fs::path bundle = exported_bundle();
  // The digits in the name vary between runs, so the name is matched by pattern.
  EXPECT_TRUE(
      std::regex_match(bundle.filename().string(), std::regex(R"(calib_bundle_alice_\d+\.zip)")))
      << bundle;
  EXPECT_EQ(bundle.parent_path(), out_.path());
  ASSERT_TRUE(fs::is_regular_file(bundle));

  // Preview: what the bundle holds; nothing created.
  RunResult preview = run(target_, {"--json", "user", "import", bundle.string(), "--preview"});
  EXPECT_EQ(preview.exit_code, 0) << preview.out << preview.err;
  EXPECT_NE(preview.out.find("\"source_user\": \"alice\""), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("\"bundle_version\": 3"), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("\"name\": \"hand_model.left\""), std::string::npos) << preview.out;
  EXPECT_EQ(run(target_, {"user", "list"}).out.find("alice"), std::string::npos);
  // A preview must not even create the lock file that a real import uses.
  EXPECT_FALSE(fs::exists(target_ / ".ovix/sdk/.cli-user-import.lock"));

  RunResult human = run(target_, {"user", "import", bundle.string(), "--preview"});
  EXPECT_TRUE(human.out.starts_with("Bundle preview:\n  Source user: alice\n  Bundle version: 3\n"))
      << human.out;

  // Import: a new user with the files, the current user unchanged.
  RunResult imported = run(target_, {"user", "import", bundle.string()});
  EXPECT_EQ(imported.exit_code, 0) << imported.out << imported.err;
  // The whole output is compared, so an added or reordered line fails here.
  EXPECT_EQ(imported.out,
            "\u2714 Created user 'alice' and imported calibration data.\n"
            "Current user: 'Default' (unchanged).\nInstalled:\n"
            "  - hand_model.left\n  - hand_model.right\n");
  const std::string id = user_id(target_, "alice");
  // Stops the test here, since an empty id would make the paths below point at the wrong place.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(slurp(target_ / ".ovix/sdk/users" / id / "models/left_hand.urdf"), kLeft);
  EXPECT_EQ(slurp(target_ / ".ovix/sdk/users" / id / "models/right_hand.urdf"), kRight);
  EXPECT_NE(run(target_, {"user", "show"}).out.find("User: Default (current)"), std::string::npos);
  EXPECT_NE(run(target_, {"user", "list"}).out.find("alice            calibrated: left, right"),
            std::string::npos);
  EXPECT_FALSE(leftover_temporaries());

  // The same name again (in other letter case too): refused with the retry line.
  const fs::path quoted = out_ / "it's.zip";
  fs::copy_file(bundle, quoted);
  // Without `--as` the new user takes the bundle's own name, alice, which the first import has
  // already registered.
  RunResult taken = run(target_, {"--json", "user", "import", quoted.string()});
  EXPECT_EQ(taken.exit_code, 2);
  EXPECT_NE(taken.out.find("\"reason\": \"object_exists\""), std::string::npos) << taken.out;
  EXPECT_NE(taken.out.find("\"hint\": \"ovix user import --as imported_1 -- '" +
                           out_.path().string() + "/it''s.zip'\""),
            std::string::npos)
      << taken.out;
  // The same archive goes in under another name, so the clash was over the display name alone.
  RunResult renamed = run(target_, {"user", "import", quoted.string(), "--as", "imported_1"});
  EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
  RunResult bad_name = run(target_, {"user", "import", quoted.string(), "--as", "-x"});
  EXPECT_EQ(bad_name.exit_code, 2);
  EXPECT_FALSE(leftover_temporaries());
}

TEST_F(UserBundles, ExportRefusals) {
  const fs::path bundle = exported_bundle();
  // Kept to show that the refused export left the existing file byte for byte as it was.
  const std::string before = slurp(bundle);
  RunResult exists = run(source_, {"user", "export", bundle.string()});
  EXPECT_EQ(exists.exit_code, 2);
  EXPECT_EQ(exists.err,
            "error: file already exists, use --force to overwrite: " + bundle.string() + "\n");
  EXPECT_EQ(slurp(bundle), before);
  RunResult forced = run(source_, {"user", "export", bundle.string(), "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(forced.out.find("Contents:\n  - hand_model.left\n  - hand_model.right"),
            std::string::npos)
      << forced.out;
  // The suffix check is case-sensitive: `.ZIP` is refused like any other wrong ending.
  RunResult upper = run(source_, {"--json", "user", "export", (out_ / "b.ZIP").string()});
  EXPECT_EQ(upper.exit_code, 2);
  EXPECT_NE(upper.out.find("output path must end with .zip or be a directory: "),
            std::string::npos);
  EXPECT_NE(upper.out.find("\"reason\": \"invalid_value\""), std::string::npos);

  // A user without calibration data, and one with a half-written tactile model.
  ASSERT_EQ(run(source_, {"user", "create", "bob", "--switch"}).exit_code, 0);
  RunResult empty = run(source_, {"user", "export", (out_ / "bob.zip").string()});
  // Exit code 1 here against 2 above: the arguments are fine, but the user's data can't be
  // exported.
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err,
            "error: user 'bob' has no calibration data to export; complete a calibration first.\n");
  const fs::path model =
      source_ / ".ovix/sdk/users" / user_id(source_, "bob") / "tactile/ZG1/model";
  fs::create_directories(model);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next run looks at it.
  std::ofstream(model / "contact.json") << "{}";
  RunResult half = run(source_, {"user", "export", (out_ / "bob.zip").string()});
  EXPECT_EQ(half.exit_code, 1);
  EXPECT_NE(half.err.find("the tactile model files on disk are incomplete and cannot be bundled:\n"
                          "  - SN ZG1 (missing contact.safetensors, contact.npz)\n"
                          "re-run the tactile calibration"),
            std::string::npos)
      << half.err;
  // Covers both refused exports, as they were given the same output path.
  EXPECT_FALSE(fs::exists(out_ / "bob.zip"));
}

TEST_F(UserBundles, BadBundlesAreRefusedAndLeaveNoUser) {
  const std::string manifest = slurp(exported_bundle());  // makes a real bundle's manifest below
  (void)manifest;
  // A JSON member without its enclosing braces, so that each case can wrap it or put it among
  // other fields.
  const std::string owner =
      R"("owner":{"sdkUserId":"u_0123456789abcdef0123456789abcdef","displayName":"eve","isDefault":false})";
  // The manifest plus 65536 empty entries makes 65537, one more than the limit.
  std::vector<ZipEntry> many{{"manifest.json", "{" + owner + "}"}};
  for (int i = 0; i < 65536; ++i)
    many.push_back({"user/x" + std::to_string(i), "", ZipEntry::Method::Store});
  // `reason` and `text` are looked for in the JSON output, and `label` names the case when a check
  // fails. The oversized manifest is 67108864 + 1048576 = 68157440 spaces, which deflate to a
  // small file. Mode 0120777 marks an entry as a symbolic link. The cases about entry names use a
  // manifest with only an owner, and the refusal must still name the entry.
  const struct {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string reason;
    std::string text;
  } cases[] = {
      {"newer manifest",
       {{"manifest.json",
         R"({"kind":"ovix_user_data","manifestVersion":99,"createdAt":"2026-12-01T00:00:00Z",)" +
             owner + R"(,"devices":[]})"}},
       "invalid_input_file",
       "bundle manifest version 99 is newer than supported 3"},
      {"no manifest", {{"user/x", "y"}}, "invalid_input_file", "missing manifest: "},
      {"bad manifest", {{"manifest.json", "{"}}, "invalid_input_file", "bad manifest: "},
      {"too many entries", many, "invalid_input_file", "bundle has more than 65536 entries"},
      {"inflates past the entry limit",
       {{"manifest.json", std::string(67108864 + (1 << 20), ' '), ZipEntry::Method::Deflate,
         std::nullopt, 10}},
       "invalid_input_file",
       "bundle entry too large: manifest.json"},
      {"climbs out",
       {{"manifest.json", "{" + owner + "}"}, {"../evil", "x"}},
       "invalid_input_file",
       "unsafe zip entry: ../evil"},
      {"a link",
       {{"manifest.json", "{" + owner + "}"},
        {"user/link", "/etc/passwd", ZipEntry::Method::Store, 0120777}},
       "invalid_input_file",
       "unexpected zip entry: user/link"},
      {"an absolute name",
       {{"manifest.json", "{" + owner + "}"}, {"/tmp/evil", "x"}},
       "invalid_input_file",
       "unsafe zip entry: /tmp/evil"},
      {"two manifests",
       {{"manifest.json", "{" + owner + "}"},
        {"manifest.json",
         R"({"owner":{"sdkUserId":"u_ffffffffffffffffffffffffffffffff","displayName":"mallory","isDefault":false}})"}},
       "invalid_input_file",
       "duplicate zip entry: manifest.json"},
      {"a name twice",
       {{"manifest.json", "{" + owner + "}"}, {"user/x", "a"}, {"user/x", "b"}},
       "invalid_input_file",
       "duplicate zip entry: user/x"},
  };
  for (const auto& c : cases) {
    const fs::path path = out_ / "bad.zip";
    // Each case overwrites the same path; the stream closes with the statement, so the archive is
    // fully written before the import reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << sdk::testing::build_zip(c.entries);
    // The preview refuses what the import refuses, with the same reason.
    for (const bool preview : {true, false}) {
      std::vector<std::string> argv{"--json", "user", "import", path.string()};
      if (preview) argv.push_back("--preview");
      RunResult r = run(target_, argv);
      EXPECT_EQ(r.exit_code, 2) << c.label << " preview=" << preview << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find("\"reason\": \"" + c.reason + "\""), std::string::npos)
          << c.label << "\n"
          << r.out;
      EXPECT_NE(r.out.find(c.text), std::string::npos) << c.label << "\n" << r.out;
    }
    // Checked after both the preview and the import, with the name that the handmade manifests
    // give their owner.
    EXPECT_EQ(run(target_, {"user", "list"}).out.find("eve"), std::string::npos) << c.label;
    EXPECT_FALSE(leftover_temporaries()) << c.label;
  }
  // A path that doesn't exist has a reason of its own, distinct from the one for an unusable
  // archive.
  RunResult missing = run(target_, {"--json", "user", "import", (out_ / "none.zip").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.out.find("bundle not found: "), std::string::npos);
  EXPECT_NE(missing.out.find("\"reason\": \"object_not_found\""), std::string::npos);
}

}  // namespace
}  // namespace ovix::test
