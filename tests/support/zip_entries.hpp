#pragma once

// The entries of a ZIP file as a program wrote it, read with libarchive: for the tests that
// check what a bundle holds. The test program links libarchive (through the SDK).

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <map>
#include <string>

namespace ovix::test {

/// Every entry of the ZIP file `zip`: name and content; empty when it cannot be opened.
inline std::map<std::string, std::string> unzip(const std::filesystem::path& zip) {
  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, zip.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
      if (!data.empty()) archive_read_data(a, data.data(), data.size());
      entries[archive_entry_pathname(e)] = data;
    }
  }
  archive_read_free(a);
  return entries;
}

}  // namespace ovix::test
