// The firmware source's checks over files made by the test: the package reader with its size
// limits and lying headers, the magic table, local files, release-note summaries and the
// catalog entry selection.

#include "commands/upgrade/firmware_source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "sdk/storage/test_zip.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

using sdk::testing::ZipEntry;

// Builds packages and raw files in a temporary directory and holds the reader, the kind detection,
// the local loader, the text helpers and the catalog selection to exact values and error texts.
// `manifest_json` computes its digest from the image it is given and `write_file` puts the bytes
// on disk, so a case breaks one rule by pairing an image with another image's manifest or by
// altering a single ZIP entry. The two tables of files reuse one file name, each case replacing
// the file of the one before.
std::string manifest_json(const std::string& image, const std::string& algorithm = "sha256",
                          const std::string& version = "0.13.0",
                          const std::string& device_type = "ZG1") {
  // The size is written as 1 whatever the image holds, so the accepted cases also show that the
  // reader does not hold it against the image's length. The arguments go in unescaped and must not
  // contain quotes or backslashes.
  return R"({"version":")" + version + R"(","device_type":")" + device_type +
         R"(","digest":{"value":")" + base::sha256_hex(image) + R"(","algorithm":")" + algorithm +
         R"("},"size":1,"release_date":"2026-10-01T08:00:00Z","release_notes":null})";
}

std::filesystem::path write_file(const test::TempDir& dir, const std::string& name,
                                 const std::string& bytes) {
  const auto path = dir / name;
  // The unnamed stream ends with this statement, which flushes and closes the file before a caller
  // reads it. Opening it truncates, so a shorter file leaves no tail of a longer one with the same
  // name.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(FirmwarePackage, ReaderRules) {
  const std::string image = "XIVO" + std::string(3000, '\x5a');
  const std::string manifest = manifest_json(image);
  const std::string big_image(kMaxPackageImageBytes, 'i');
  // Made for `big_image`, so that the case at both limits also passes the digest check. Blanks
  // after the closing brace are legal JSON whitespace: the padding changes the length only.
  const std::string big_manifest_base = manifest_json(big_image);
  // Padded with blanks to exactly the manifest limit, and one byte more.
  const std::string limit_manifest =
      big_manifest_base + std::string(kMaxManifestBytes - big_manifest_base.size(), ' ');
  struct Case {
    std::string name;
    // The image must come first in an accepted case, because the loop compares the package's image
    // with the front entry.
    std::vector<ZipEntry> entries;
    std::string error;  // empty: accepted
  };
  // The altered headers test the cap from both sides. With 10 announced over 16 MiB and one byte,
  // the excess shows only while unpacking; with 0xFFFFFFF0 announced over 3,004 bytes, the
  // announcement alone must be refused. The oversized images carry the small image's manifest, yet
  // the size error is expected, so the size has to be checked before the digest.
  const std::vector<Case> cases = {
      {"image and manifest", {{"fw/app.bin", image}, {"manifest.json", manifest}}, ""},
      {"manifest inside a folder, stored",
       {{"a.bin", image, ZipEntry::Method::Store}, {"x/manifest.json", manifest}},
       ""},
      {"digest algorithm in capitals",
       {{"a.bin", image}, {"manifest.json", manifest_json(image, "SHA256")}},
       ""},
      {"limits exactly", {{"a.bin", big_image}, {"manifest.json", limit_manifest}}, ""},
      {"two images",
       {{"a.bin", image}, {"b.bin", image}, {"manifest.json", manifest}},
       "firmware package contains multiple .bin files"},
      {"upper-case .BIN is no image",
       {{"a.BIN", image}, {"manifest.json", manifest}},
       "firmware package has no .bin file"},
      {"no manifest", {{"a.bin", image}}, "firmware package has no manifest.json"},
      {"image one byte over",
       {{"a.bin", big_image + "x"}, {"manifest.json", manifest}},
       "'a.bin' in package exceeds maximum allowed size (16 MiB)"},
      {"image larger than its header says",
       {{"a.bin", big_image + "x", ZipEntry::Method::Deflate, std::nullopt, 10},
        {"manifest.json", manifest}},
       "'a.bin' in package exceeds maximum allowed size (16 MiB)"},
      {"image header announcing 4 GiB",
       {{"a.bin", image, ZipEntry::Method::Deflate, std::nullopt, 0xFFFFFFF0u},
        {"manifest.json", manifest}},
       "'a.bin' in package exceeds maximum allowed size (16 MiB)"},
      {"manifest one byte over",
       {{"a.bin", big_image}, {"manifest.json", limit_manifest + " "}},
       "manifest.json in package exceeds maximum allowed size (1 MiB)"},
      {"manifest not JSON",
       {{"a.bin", image}, {"manifest.json", "{nope"}},
       "failed to parse manifest.json"},
      {"manifest naming a key twice",
       {{"a.bin", image},
        {"manifest.json",
         R"({"version":"1","version":"2","digest":{"value":"v","algorithm":"a"}})"}},
       "failed to parse manifest.json: duplicate field `version`"},
      {"manifest without its digest",
       {{"a.bin", image}, {"manifest.json", R"({"version":"1"})"}},
       "failed to parse manifest.json: missing field `digest`"},
      {"hyphenated algorithm",
       {{"a.bin", image}, {"manifest.json", manifest_json(image, "sha-256")}},
       "unsupported manifest digest algorithm 'sha-256' (expected sha256)"},
      {"digest of other bytes",
       {{"a.bin", image + "!"}, {"manifest.json", manifest}},
       "firmware bin digest mismatch: manifest declares " + base::sha256_hex(image) + ", actual " +
           base::sha256_hex(image + "!") + " (corrupted package)"},
      {"broken deflate data",
       {{"a.bin", image, ZipEntry::Method::Deflate, std::nullopt, std::nullopt, "\xff\xff\xff"},
        {"manifest.json", manifest}},
       "failed to read 'a.bin' from package"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_file(dir, "p.zip", sdk::testing::build_zip(c.entries));
    const auto package = read_firmware_package(path);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, not just this case; going on would read a package
      // that does not exist.
      ASSERT_TRUE(package) << package.error();
      EXPECT_EQ(package->image.size(), c.entries.front().data.size());
      EXPECT_EQ(package->image, c.entries.front().data);
    } else {
      ASSERT_FALSE(package);
      // Only the start is compared, so a case can give the outer text and leave open the cause
      // after it, as "failed to parse manifest.json" does.
      EXPECT_TRUE(package.error().starts_with(c.error)) << package.error();
    }
  }
  // Only the version and the digest are required; the other members take their defaults.
  const auto minimal = write_file(
      dir, "m.zip",
      sdk::testing::build_zip(
          {{"a.bin", image},
           {"manifest.json", R"({"version":"0.13.0","digest":{"value":")" +
                                 base::sha256_hex(image) + R"(","algorithm":"sha256"}})"}}));
  const auto read = read_firmware_package(minimal);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->manifest.device_type, "");
  // A missing size reads as 0, and the package is accepted although its image has 3,004 bytes.
  EXPECT_EQ(read->manifest.size, 0u);
  EXPECT_EQ(read->manifest.release_date, "");
  EXPECT_TRUE(read->manifest.release_notes.is_null());

  // The first four bytes are those of a package, so this file gets past a check of the magic and
  // has to fail on the archive's structure.
  const auto not_zip = write_file(dir, "n.zip", "PK\x03\x04 but nothing else");
  EXPECT_EQ(read_firmware_package(not_zip).error(),
            "'" + not_zip.string() + "' is not a valid zip archive");
  EXPECT_EQ(read_firmware_package(dir / "missing.zip").error(),
            "cannot open firmware package '" + (dir / "missing.zip").string() + "'");
}

TEST(FirmwareFiles, MagicAndLocalFiles) {
  test::TempDir dir;
  struct Case {
    std::string bytes;
    FirmwareFileKind kind;
  };
  // Four bytes decide, and their case counts. The three bytes of "XIV" give Unknown as a value,
  // not an error. "\x7f" stands apart from "ELF" because a hexadecimal escape takes in the hex
  // digits after it, and E is one.
  const std::vector<Case> magic = {
      {"PK\x03\x04rest", FirmwareFileKind::Package},
      {"XIVOimage", FirmwareFileKind::RawImage},
      {"XIV", FirmwareFileKind::Unknown},
      {"PK\x05\x06", FirmwareFileKind::Unknown},
      {"xivo", FirmwareFileKind::Unknown},
      {"\x7f"
       "ELF",
       FirmwareFileKind::Unknown},
  };
  for (const Case& c : magic) {
    // The name has no extension, so the kind can come from the content only.
    const auto path = write_file(dir, "f", c.bytes);
    EXPECT_EQ(detect_firmware_file_kind(path).value(), c.kind) << c.bytes;
  }

  const auto three = write_file(dir, "three.bin", "XIV");
  EXPECT_EQ(
      load_local_firmware(three).error(),
      "'" + three.string() +
          "' is not a firmware file; expected an official .zip package or a binary .bin firmware");
  const auto empty = write_file(dir, "empty.bin", "");
  EXPECT_EQ(check_firmware_path(empty).error(), "firmware file '" + empty.string() + "' is empty");
  EXPECT_EQ(check_firmware_path(dir.path()).error(),
            "firmware path '" + dir.path().string() + "' is not a regular file");
  EXPECT_TRUE(check_firmware_path(dir / "none").error().starts_with("cannot read firmware file '"));
  // The result is the file's size in bytes. This check does not look at the content: it passes the
  // same file that `load_local_firmware` refuses above.
  EXPECT_EQ(check_firmware_path(three).value(), 3u);

  const auto raw = write_file(dir, "raw.bin", "XIVO raw image");
  auto raw_local = load_local_firmware(raw);
  ASSERT_TRUE(raw_local) << raw_local.error();
  EXPECT_EQ(raw_local->kind, SourceKind::Unverified);
  // A raw image is used where it lies, without a temporary copy.
  EXPECT_EQ(raw_local->image_path, raw);
  EXPECT_FALSE(raw_local->manifest);

  // A package unpacks to a private temporary file that ends with the record.
  const std::string image = "XIVO packaged";
  const auto package = write_file(
      dir, "pkg.zip",
      sdk::testing::build_zip({{"a.bin", image}, {"manifest.json", manifest_json(image)}}));
  // Declared outside the block so that the path outlives the record that owns the file.
  std::filesystem::path temporary;
  {
    auto local = load_local_firmware(package);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->kind, SourceKind::Verified);
    temporary = local->image_path;
    EXPECT_TRUE(temporary.filename().string().starts_with("ovix-fw-"));
    EXPECT_EQ(temporary.extension(), ".bin");
    // Declared after `local`, so the stream closes before the record deletes the file.
    std::ifstream in(temporary, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);
    // The mask drops the set-id and sticky bits; what remains must be exactly 0600, readable and
    // writable by the owner alone.
    EXPECT_EQ(std::filesystem::status(temporary).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(local->manifest);
    EXPECT_EQ(local->manifest->version, "0.13.0");
  }
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(FirmwareText, SummariesPrefixesAndSizes) {
  struct Notes {
    std::string json;
    std::optional<std::string> summary;
  };
  // In the first text the bold heading and the blank line are skipped, then "  -* Faster boot  "
  // loses its bullet marks and outer blanks, and "more" is not reached. A text with nothing but
  // bold and blank lines has no summary, and neither has a description that is not a string.
  const std::vector<Notes> notes = {
      {R"({"en-US":{"update_description":"**Highlights**\n\n  -* Faster boot  \nmore"}})",
       "Faster boot"},
      {R"({"en-US":{"update_description":"plain line"}})", "plain line"},
      {R"({"en-US":{"update_description":"**only bold**\n   \n"}})", std::nullopt},
      {R"({"en-US":{"update_description":7}})", std::nullopt},
      {R"({"zh-CN":{"update_description":"x"}})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Notes& n : notes) {
    auto value = base::json::parse(n.json);
    ASSERT_TRUE(value);
    EXPECT_EQ(release_notes_summary(*value), n.summary) << n.json;
  }
  EXPECT_EQ(device_type_prefix("ZG1K-glove"), "ZG1");
  EXPECT_EQ(device_type_prefix("ZG"), "ZG");
  EXPECT_EQ(device_type_prefix(""), "");
  EXPECT_EQ(binary_size_text(1023), "1023 B");
  // 1536 / 1024 = 1.5, and below 1572864 / 1048576 = 1.5; 1023 is the last size still given in
  // bytes.
  EXPECT_EQ(binary_size_text(1536), "1.50 KiB");
  EXPECT_EQ(binary_size_text(1572864), "1.50 MiB");
}

TEST(FirmwareCatalog, SelectionAndBase) {
  std::vector<FirmwareInfo> entries(3);
  // The front entry is not the highest version here, so the selection without `to` must go by
  // position and not compare version numbers.
  entries[0].version = "0.12.0";
  entries[1].version = "v0.13.0";
  entries[2].version = "0.11.0";
  EXPECT_EQ(select_firmware(entries, std::nullopt)->version, "0.12.0");
  EXPECT_EQ(select_firmware(entries, "0.11.0")->version, "0.11.0");
  // The leading "v" counts: "0.13.0" does not find "v0.13.0". The error lists the versions in
  // catalog order, spelled as the entries have them.
  EXPECT_EQ(select_firmware(entries, "0.13.0").error(),
            "firmware version '0.13.0' not available for this device (available: 0.12.0, v0.13.0, "
            "0.11.0)");
  EXPECT_EQ(select_firmware({}, std::nullopt).error(), "no firmware available for this device");

  EXPECT_EQ(insecure_catalog_warning("https://fw.example"), std::nullopt);
  EXPECT_EQ(insecure_catalog_warning("http://127.0.0.1:8080"), std::nullopt);
  EXPECT_EQ(insecure_catalog_warning("http://localhost"), std::nullopt);
  // The host has to match as a whole; a name that merely begins with "localhost" is not loopback.
  EXPECT_EQ(insecure_catalog_warning("http://localhost.example.com"),
            "firmware catalog http://localhost.example.com is not HTTPS");
  EXPECT_EQ(insecure_catalog_warning("http://10.0.0.2"),
            "firmware catalog http://10.0.0.2 is not HTTPS");
}

}  // namespace
}  // namespace ovix::cli
