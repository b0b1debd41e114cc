/*
 * Exercises the update steps one by one against real files in temporary folders, a fake download
 * host and small shell scripts that stand for the new program. Each fixture has a helper that runs
 * one step and folds its outcome into a string, so that a table of cases can compare success and
 * failure alike. The same helpers check after a failure that no temporary stayed behind, and for
 * the replacement also that the old program kept its bytes. A case in a table therefore tests the
 * cleanup as well as the message, and leaves the folder ready for the next case.
 */
#include "commands/update/self_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/text/shell_word.hpp"
#include "commands/update/update_command.hpp"
#include "support/env.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/release_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::cli::update {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path& p, const std::string& bytes) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before the caller goes on.
  std::ofstream(p, std::ios::binary) << bytes;
}

/// The names left in `dir`.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Folder iteration has no defined order, and the callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives just the outermost link, the context, without the cause behind it. That keeps libzip's or
// the system's wording out of the expected texts.
std::string outer(const CommandFailure& f) {
  return f.chain.empty() ? "" : link_text(f.chain.front());
}

// Size, digest and URL are fillers: the lookup reads nothing but the names and the tag.
core::documents::LatestRelease release_with(std::vector<std::string> names) {
  core::documents::LatestRelease r;
  r.tag_name = "v2026.12.1";
  for (auto& n : names) r.assets.push_back({n, 1, std::nullopt, "u"});
  return r;
}

TEST(FindReleaseAsset, ByTheExactLinuxName) {
  auto found = find_release_asset(release_with({"ovix_2026.12.1_x86_64-pc-windows-gnullvm.zip",
                                                "ovix_2026.12.1_x86_64-unknown-linux-gnu.zip"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "ovix_2026.12.1_x86_64-unknown-linux-gnu.zip");
  // The same stem with another extension must not match.
  auto missing = find_release_asset(
      release_with({"ovix_2026.12.1_x86_64-unknown-linux-gnu.tar.gz", "other.zip"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(outer(missing.error()),
            "release v2026.12.1 has no asset named 'ovix_2026.12.1_x86_64-unknown-linux-gnu.zip'");
}

// Runs the extraction on archives built in memory. The folder is shared by all cases of a test,
// and each extracted file is deleted when its result leaves extract, so the next case starts with
// at most the old archive, which it overwrites.
class ExtractRelease : public ::testing::Test {
 protected:
  test::TempDir dir;
  /// Extracts `archive` bytes; the failure's text or "ok:<bytes>"; also checks that only the
  /// archive stays behind after a failure.
  std::string extract(const std::string& archive) {
    const fs::path zip = dir / "a.zip";
    write_all(zip, archive);
    auto out = extract_release_binary(zip, dir.path());
    if (!out) {
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.zip"});
      return outer(out.error());
    }
    struct stat st {};
    EXPECT_EQ(::stat(out->path().c_str(), &st), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, so a stray
    // special bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(out->path().filename().string().starts_with(".ovix-update-binary-"));
    const auto size = fs::file_size(out->path());
    // Larger files are reported by size, which keeps a failed comparison from printing up to 256
    // MiB.
    return size <= 1024 ? "ok:" + read_all(out->path()) : "ok, " + std::to_string(size) + " bytes";
  }
};

// Covers the shape rules of the archive, with one expected text for most refusals. "../ovix" and
// "/ovix" get the path message instead, so the path rule is the one that answers for them.
TEST_F(ExtractRelease, OneRootRegularFileNamedOvixOnly) {
  const std::string one =
      "release archive must contain exactly one root-level regular file named 'ovix'";
  // Text that deflates to a long stream; a byte in its middle changed.
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += std::to_string(i * 7919 % 10007) + (i % 13 == 0 ? "\n" : " ");
  // The archive still opens with this damage; the expected text is that of a failed extraction,
  // not of an invalid archive.
  std::string deflate_broken = test::make_zip({{"ovix", text}});
  deflate_broken[deflate_broken.size() / 2] ^= 0x55;
  // The octal modes carry the Unix file type: 0120777 is a symbolic link and 020644 a character
  // device, both refused even though the name is right. A mode of 0 says nothing about the type
  // and is accepted.
  struct Case {
    const char* what;
    std::string archive;
    std::string expected;
  } cases[] = {
      {"the program", test::make_zip({{"ovix", "#!/bin/sh\n"}}), "ok:#!/bin/sh\n"},
      {"no stored mode", test::make_zip({{"ovix", "bin", 0}}), "ok:bin"},
      {"two entries", test::make_zip({{"ovix", "a"}, {"README", "b"}}), one},
      {"a directory only", test::make_zip({{"ovix/", "", 040755, true}}), one},
      {"in a subfolder", test::make_zip({{"bin/ovix", "a"}}), one},
      {"another name", test::make_zip({{"ovix.exe", "a"}}), one},
      {"a link", test::make_zip({{"ovix", "/bin/sh", 0120777}}), one},
      {"a device", test::make_zip({{"ovix", "x", 020644}}), one},
      {"climbing out", test::make_zip({{"../ovix", "a"}}),
       "release archive contains an unsafe path"},
      {"absolute", test::make_zip({{"/ovix", "a"}}), "release archive contains an unsafe path"},
      {"empty", test::make_zip({{"ovix", ""}}), "release binary is empty"},
      {"no archive", "not a zip at all", dir.path().string() + "/a.zip is not a valid zip archive"},
      {"no entries", test::empty_zip(), one},
      {"broken deflate", deflate_broken, "failed to extract release binary"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(c.archive), c.expected) << c.what;
}

// The limit is 268435456 bytes, which is 256 * 1024 * 1024, and it has to hold for what is really
// inflated.
TEST_F(ExtractRelease, SizesAreCountedOnTheBytesInflated) {
  const std::string limit_msg = "release binary exceeds maximum allowed size (256 MiB)";
  // Exactly the limit is taken; one byte more is refused (zeros deflate to little).
  const std::string at_limit(kMaxReleaseBinaryBytes, '\0');
  EXPECT_EQ(extract(test::make_zip({{"ovix", at_limit}})), "ok, 268435456 bytes");
  EXPECT_EQ(extract(test::make_zip({{"ovix", at_limit + '\0'}})), limit_msg);
  // Headers claiming fewer bytes than the entry inflates to: never more than the limit is
  // written, whatever the headers say.
  for (const std::string* real : {&at_limit, static_cast<const std::string*>(nullptr)}) {
    // Both rounds claim 4096 bytes. The first inflates to 268435457 and must hit the limit; the
    // second inflates to 8192 and must come out whole, so a low claim neither cuts the file nor
    // refuses it.
    const std::string big = real != nullptr ? *real + '\0' : std::string(8192, 'a');
    const auto lied = extract(test::with_claimed_size(test::make_zip({{"ovix", big}}), 4096));
    EXPECT_EQ(lied, real != nullptr ? limit_msg : "ok, 8192 bytes");
  }
}

// Serves one asset from a local fake host and downloads it into an empty folder. The body is
// 200003 bytes, more than one 65536-byte buffer of the hashing loop, and its different ending
// would show a lost tail.
class DownloadVerified : public ::testing::Test {
 protected:
  test::FakeCodeHost host;
  test::TempDir dir;
  std::string bytes = std::string(200000, 'z') + "end";

  // The declared size is a parameter apart from the bytes served, so a test can make the two
  // disagree.
  core::documents::ReleaseAsset asset(std::optional<std::string> digest, std::uint64_t size) {
    host.assets["a.zip"].bytes = bytes;
    return {"a.zip", size, std::move(digest), host.download_url("a.zip")};
  }
  std::string run(const core::documents::ReleaseAsset& a) {
    // The sink's first call carries the declared length and the later ones add up the chunks, so
    // on success the sum must equal the body's length.
    std::uint64_t length = 0, advanced = 0;
    auto out = download_verified(a, dir.path(), ".ovix-update-", ".zip",
                                 [&](std::optional<std::uint64_t> l, std::uint64_t n) {
                                   if (l) length = *l;
                                   advanced += n;
                                 });
    if (!out) {
      // Holds for refusals before the file was created as well as for those after it.
      EXPECT_TRUE(names_in(dir.path()).empty()) << "a temporary stayed";
      return out.error().text();
    }
    EXPECT_EQ(length, a.size);
    EXPECT_EQ(advanced, bytes.size());
    EXPECT_TRUE(out->path().filename().string().ends_with(".zip"));
    return read_all(out->path()) == bytes ? "ok" : "other bytes";
  }
};

// Tries accepted and refused digests over the same body. Only the digest and the declared size
// vary, so the answer depends on nothing else.
TEST_F(DownloadVerified, TheDigestDecides) {
  const std::string hex = test::sha256_digest(bytes).substr(7);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = hex;
  // Changes one digit to another valid one, so the text stays well formed and just the comparison
  // can refuse it.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(run(asset("sha256:" + hex, bytes.size())), "ok");
  EXPECT_EQ(run(asset("sha256:" + upper, bytes.size())), "ok");
  EXPECT_EQ(run(asset("sha256:" + hex, 0)), "ok");  // no declared size: the 256 MiB cap
  // This case and the next two are refused by the digest's form and send no request. The three
  // successes before them and the two mismatches after them make the five requests counted at the
  // end.
  EXPECT_EQ(run(asset(std::nullopt, bytes.size())), "release asset has no SHA-256 digest");
  EXPECT_EQ(run(asset("sha512:" + hex, bytes.size())), "unsupported digest format: sha512:" + hex);
  EXPECT_EQ(run(asset(hex, bytes.size())), "unsupported digest format: " + hex);
  EXPECT_EQ(run(asset("sha256:" + other, bytes.size())),
            "sha256 mismatch: expected " + other + ", got " + hex +
                " (corrupted download, please retry `ovix update`)");
  // With 63 digits the prefix is still right, so the body is fetched and the comparison refuses
  // it.
  EXPECT_EQ(run(asset("sha256:" + hex.substr(1), bytes.size())),
            "sha256 mismatch: expected " + hex.substr(1) + ", got " + hex +
                " (corrupted download, please retry `ovix update`)");
  // The digest's form is checked before anything is fetched.
  EXPECT_EQ(host.count("/download/a.zip"), 5u);
}

TEST_F(DownloadVerified, ABodyPastTheDeclaredSizeOrCutShortIsRefused) {
  const std::string digest = test::sha256_digest(bytes);
  const std::string url = host.download_url("a.zip");
  // The declared size is the cap: 200002 is declared, 200003 bytes arrive, and the download is
  // refused although the digest would match.
  EXPECT_EQ(run(asset(digest, bytes.size() - 1)),
            "download from " + url + " failed: download exceeds " +
                std::to_string(bytes.size() - 1) + " bytes, aborting");
  auto a = asset(digest, bytes.size());
  // Set after asset() has registered the body, so this run gets a body that ends early, at 70000
  // of 200003 bytes.
  host.assets["a.zip"].cut_after = 70000;
  const auto cut = run(a);
  EXPECT_TRUE(cut.starts_with("download from " + url + " failed: download interrupted")) << cut;
  host.assets.erase("a.zip");
  // Built by hand, because asset() would register the file again. The failure now comes from the
  // request itself, so the text is "failed to download" and not "download from".
  const auto missing = run({"a.zip", 3, digest, url});
  EXPECT_TRUE(missing.starts_with("failed to download " + url)) << missing;
}

// A repeated equal version is fine, but "2026.12.1+b" counts as different from "2026.12.1", so
// build metadata takes part in the comparison. "(2026.12)" is no semantic version and is passed
// over.
TEST(ReportedVersion, OneVersionAmongThePieces) {
  struct Case {
    const char* output;
    std::string expected;  // "!" + failure, "-" for none
  } cases[] = {
      {"ovix 2026.12.1\n", "2026.12.1"},
      {"ovix v2026.12.1", "2026.12.1"},
      {"commit: 0123abcd\nversion: 2026.12.1", "2026.12.1"},
      {"2026.12.1 2026.12.1", "2026.12.1"},
      {"ovix 2026.12.1 (2026.12)", "2026.12.1"},
      {"ovix 2026.12.1 2026.12.2", "!downloaded binary reports ambiguous versions"},
      {"2026.12.1 2026.12.1+b", "!downloaded binary reports ambiguous versions"},
      {"ovix version unknown", "-"},
      {"", "-"},
      {"2026.12.1-rc.1", "2026.12.1-rc.1"},
  };
  for (const auto& c : cases) {
    auto got = reported_version(c.output);
    // Folds the three outcomes into the notation of the table: a failure, no version, or the
    // version found.
    const std::string text = !got ? "!" + got.error().text() : got->value_or("-");
    EXPECT_EQ(text, c.expected) << c.output;
  }
}

// Gives each test an installed program and lets a script take the place of the extracted one.
// SetUp runs once per test, not per table row; the rows can share the target because a refusal
// must leave it unchanged.
class ReplaceExecutable : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path target = dir / "ovix";
  const std::string old_bytes = "#!/bin/sh\necho old program\n";
  void SetUp() override {
    write_all(target, old_bytes);
    fs::permissions(target, fs::perms(0755));
  }
  /// A new program file made of `script`, owned like the extracted one.
  OwnedFile candidate(const std::string& script) {
    // The name is fixed, which works for repeated calls because verify_and_replace_executable owns
    // the file and has removed or renamed it by the time it returns.
    const fs::path p = dir / ".ovix-update-binary-test";
    write_all(p, script);
    fs::permissions(p, fs::perms(0755));
    return OwnedFile(p);
  }
  std::string replace(const std::string& script, std::string_view expected = "2026.12.1",
                      std::chrono::milliseconds limit = kVersionCheckLimit) {
    auto r = verify_and_replace_executable(candidate(script), expected, target, limit);
    if (!r) {
      // Read before the text is returned, so each refusal also proves that the target kept its
      // bytes.
      EXPECT_EQ(read_all(target), old_bytes) << "the old program changed";
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ovix"}) << "a temporary stayed";
      return r.error().text();
    }
    return "ok";
  }
};

// The expected version has a "v" and the script's answer has none, and both must count as equal.
// The noise goes to stderr, which is not part of the output searched for a version.
TEST_F(ReplaceExecutable, OnlyAProgramReportingTheReleaseReplacesTheOld) {
  EXPECT_EQ(replace(test::version_script("ovix 2026.12.1", "echo noise >&2\n"), "v2026.12.1"),
            "ok");
  EXPECT_EQ(read_all(target), test::version_script("ovix 2026.12.1", "echo noise >&2\n"));
  // The rename used up the temporary name, so one file is left.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ovix"});
}

TEST_F(ReplaceExecutable, RefusalsLeaveTheOldFileAsItWas) {
  // In the "bad expectation" row the script answers properly, because the expected version is
  // parsed after the run. In the last row the literal is split since "\x7fELF" would take the E as
  // a further hex digit; the kernel then rejects the file and the run itself fails.
  struct Case {
    const char* what;
    std::string script;
    std::string expected_version;
    std::string text;
  } cases[] = {
      {"exit 1", "#!/bin/sh\nexit 1\n", "2026.12.1",
       "downloaded binary failed --version check (corrupted or wrong platform)"},
      {"killed by a signal", "#!/bin/sh\nkill -9 $$\n", "2026.12.1",
       "downloaded binary failed --version check (corrupted or wrong platform)"},
      {"other version", test::version_script("ovix 2026.12.2"), "2026.12.1",
       "downloaded binary reports version '2026.12.2', expected '2026.12.1'"},
      {"pre-release of it", test::version_script("ovix 2026.12.1-rc.1"), "2026.12.1",
       "downloaded binary reports version '2026.12.1-rc.1', expected '2026.12.1'"},
      {"no version", test::version_script("ovix"), "2026.12.1",
       "downloaded binary reports version 'unavailable', expected '2026.12.1'"},
      {"two versions", test::version_script("ovix 2026.12.1 2026.11.23"), "2026.12.1",
       "downloaded binary reports ambiguous versions"},
      {"bad expectation", test::version_script("ovix 2026.12.1"), "2026.12",
       "invalid expected release version: '2026.12' is not a semantic version"},
      {"not a program",
       "\x7f"
       "ELF garbage",
       "2026.12.1", "failed to run downloaded binary: Exec format error"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace(c.script, c.expected_version), c.text) << c.what;
}

TEST(UpdateLimits, TheCommandWaits30SecondsForTheVersionCheck) {
  // The limit the command line runs `update` with, unless the test build of the program sets
  // another: the runs of the hanging check are at shortened limits.
  EXPECT_EQ(kVersionCheckLimit, std::chrono::seconds(30));
  EXPECT_EQ(version_check_limit(), kVersionCheckLimit);
}

// A shell that starts a background child and then sleeps gives two processes to end. Killing just
// the shell would leave the child running for 300 seconds.
TEST_F(ReplaceExecutable, AHangingVersionCheckIsKilledWithItsChildren) {
  // The check's own limit shortened here; the command's, end to end, through its limits.
  test::TempDir side;
  // Kept in a folder of its own, because replace() requires the target to be the one file left in
  // dir.
  const fs::path marker = side / "child.pid";
  const std::string script = "#!/bin/sh\nsleep 300 &\necho $! > " +
                             base::posix_single_quoted(marker.string()) + "\nsleep 300\n";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(replace(script, "2026.12.1", std::chrono::seconds(1)),
            "downloaded binary did not answer --version within 1s");
  // Loose enough for a slow machine, yet far below the 300 seconds that waiting for either sleep
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The background child was in the killed group.
  const std::string pid = read_all(marker);
  // The shell wrote this pid from $! before its own sleep, so it names the background child and
  // not the program that was started.
  EXPECT_TRUE(test::process_ended_within(pid)) << pid;
}

}  // namespace
}  // namespace ovix::cli::update
