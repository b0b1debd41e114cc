/*
 * Recognises dated log names against a fixed table of families and deletes the oldest files of a
 * directory. The cleaner first walks the whole directory, sorting regular files into one list per
 * prefix, and only then removes files list by list, so a listing that fails part way deletes
 * nothing. No state is kept between calls.
 */
#include "sdk/logs/log_cleaner.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.hpp"

namespace ovix::sdk {
namespace {

struct Family {
  std::string_view prefix;
  std::string_view extension;
};

constexpr Family kFamilies[] = {
    {"sdk_", ".log"},    {"studio_", ".log"},      {"cli_", ".jsonl"},
    {"device_", ".bin"}, {"device_text_", ".bin"},
};

std::optional<std::string_view> extension_of(std::string_view prefix) noexcept {
  for (const Family& family : kFamilies) {
    if (family.prefix == prefix) return family.extension;
  }
  return std::nullopt;
}

struct DatedFile {
  std::filesystem::path path;
  DayKey day;
};

}  // namespace

std::optional<DayKey> parse_dated_log_name(std::string_view name,
                                           std::string_view prefix) noexcept {
  const auto extension = extension_of(prefix);
  if (!extension) return std::nullopt;
  // The exact length keeps families with a common start apart: "device_text_2026-12-21.bin" has 26
  // characters, while "device_" needs 7 + 10 + 4 = 21. It also keeps the `substr` below in range.
  if (name.size() != prefix.size() + 10 + extension->size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(*extension)) return std::nullopt;
  return parse_day(name.substr(prefix.size(), 10));
}

std::size_t clean_log_dir(const std::filesystem::path& directory,
                          std::initializer_list<std::string_view> prefixes,
                          std::optional<std::size_t> keep,
                          const std::optional<std::filesystem::path>& current_file) noexcept {
  try {
    std::vector<std::vector<DatedFile>> lists(prefixes.size());
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return 0;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path& path = it->path();
      const std::string name = path.filename().string();
      std::size_t index = 0;
      for (std::string_view prefix : prefixes) {
        if (auto day = parse_dated_log_name(name, prefix)) {
          if (platform::entry_kind(path) == platform::EntryKind::Regular) {
            lists[index].push_back({path, *day});
          }
          break;
        }
        ++index;
      }
    }
    // An iterator that fails to advance becomes the end iterator, so the loop can finish normally
    // with `ec` set; this check catches that case.
    if (ec) return 0;

    const std::size_t wanted = keep.value_or(kDefaultLogKeep);
    const auto current =
        current_file ? std::optional(current_file->lexically_normal()) : std::nullopt;
    std::size_t deleted = 0;
    for (auto& files : lists) {
      std::stable_sort(files.begin(), files.end(),
                       [](const DatedFile& a, const DatedFile& b) { return a.day > b.day; });
      std::size_t kept = wanted;
      // The current file takes one of the places. With `keep` 7, days 1 to 10 and day 2 current,
      // day 2 leaves the list, 6 places remain for days 10 to 5, and days 4, 3 and 1 are deleted.
      // Testing for 0 first keeps `wanted - 1` from wrapping.
      if (wanted != 0 && current) {
        auto found = std::find_if(files.begin(), files.end(), [&](const DatedFile& f) {
          return f.path.lexically_normal() == *current;
        });
        if (found != files.end()) {
          files.erase(found);
          kept = wanted - 1;
        }
      }
      for (std::size_t i = std::min(kept, files.size()); i < files.size(); ++i) {
        std::error_code remove_error;
        if (std::filesystem::remove(files[i].path, remove_error)) ++deleted;
      }
    }
    return deleted;
  } catch (const std::exception&) {
    return 0;  // out of memory while listing: nothing (more) is deleted
  }
}

}  // namespace ovix::sdk
