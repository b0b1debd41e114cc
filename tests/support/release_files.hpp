#pragma once
// What a release of the program is made of, built by tests: ZIP archives of chosen entries
// (names, bytes, Unix modes, directories; libzip), a program stand-in that answers
// `--version`, and the JSON the code-hosting service gives for a release and a folder listing.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "base/sha256.hpp"

namespace ovix::test {

struct ZipEntry {
  std::string name;
  std::string bytes;
  /// The Unix mode stored in the entry's attributes (0: none stored).
  std::uint32_t mode = 0100755;
  bool directory = false;
};

/// A ZIP archive of `entries` in order, deflated, as bytes.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open_from_source failed");
  zip_source_keep(buffer);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(zip, e.bytes.data(), e.bytes.size(), 0);
      index = zip_file_add(zip, e.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(zip));
    if (e.mode != 0) {
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       e.mode << 16);
    }
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

/// An archive of one entry whose headers (local and central) claim `claimed` uncompressed
/// bytes instead of the real count.
inline std::string with_claimed_size(std::string zip, std::uint32_t claimed) {
  const auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
  };
  if (zip.size() < 30 || zip.compare(0, 4, "PK\x03\x04") != 0)
    throw std::runtime_error("no local header");
  put(22);
  const auto central = zip.find("PK\x01\x02");
  if (central == std::string::npos) throw std::runtime_error("no central header");
  put(central + 24);
  return zip;
}

/// An archive with no entries (the end record alone).
inline std::string empty_zip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

/// A shell script standing in for the program: `--version` prints `version_output`.
inline std::string version_script(const std::string& version_output,
                                  const std::string& extra = {}) {
  return "#!/bin/sh\n" + extra + "if [ \"$1\" = --version ]; then printf '%s\\n' '" +
         version_output + "'; exit 0; fi\necho \"stand-in program\"\n";
}

struct ReleaseAssetSpec {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> digest;  ///< none: JSON null
  std::string url;
};

/// "sha256:" and the lower-case SHA-256 of `bytes`.
inline std::string sha256_digest(const std::string& bytes) {
  return "sha256:" + base::sha256_hex(bytes);
}

/// A release reply of the code-hosting service.
inline std::string release_json(const std::string& tag, const std::string& url,
                                const std::optional<std::string>& body,
                                const std::vector<ReleaseAssetSpec>& assets, bool draft = false,
                                bool prerelease = false) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("tag_name");
  w.string(tag);
  w.key("html_url");
  w.string(url);
  w.key("body");
  if (body) {
    w.string(*body);
  } else {
    w.null();
  }
  w.key("draft");
  w.boolean(draft);
  w.key("prerelease");
  w.boolean(prerelease);
  w.key("assets");
  w.begin_array();
  for (const auto& a : assets) {
    w.begin_object();
    w.key("name");
    w.string(a.name);
    w.key("size");
    w.integer(a.size);
    w.key("digest");
    if (a.digest) {
      w.string(*a.digest);
    } else {
      w.null();
    }
    w.key("browser_download_url");
    w.string(a.url);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

/// A folder listing of directories `dirs` and files `files`.
inline std::string listing_json(const std::vector<std::string>& dirs,
                                const std::vector<std::string>& files = {}) {
  std::string out;
  base::json::Writer w(out);
  w.begin_array();
  for (const auto* group : {&dirs, &files}) {
    for (const auto& name : *group) {
      w.begin_object();
      w.key("name");
      w.string(name);
      w.key("type");
      w.string(group == &dirs ? "dir" : "file");
      w.end_object();
    }
  }
  w.end_array();
  return out;
}

/// A `SKILL.md` of `author` with `version` (none: no version line).
inline std::string skill_md(const std::string& name, const std::string& author,
                            const std::optional<std::string>& version) {
  std::string out = "---\nname: " + name + "\nmetadata:\n  author: " + author + "\n";
  if (version) out += "  version: \"" + *version + "\"\n";
  return out + "---\n# " + name + "\n";
}

/// Writes `dir`/`name`/SKILL.md.
inline void install_skill(const std::filesystem::path& dir, const std::string& name,
                          const std::string& author, const std::optional<std::string>& version) {
  std::filesystem::create_directories(dir / name);
  std::ofstream(dir / name / "SKILL.md", std::ios::binary) << skill_md(name, author, version);
}

}  // namespace ovix::test
