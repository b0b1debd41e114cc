/*
 * Concatenates release notes in two passes, one to add up the sizes and one to append.
 */
#include "commands/update/changelog.hpp"

namespace ovix::cli::update {

std::string format_changelog_entry(const ChangelogEntry& entry) { return entry.notes; }

std::string join_changelog_entries(const std::vector<ChangelogEntry>& entries) {
  std::size_t size = 0;
  for (const ChangelogEntry& e : entries) size += e.notes.size();
  std::string out;
  // The size is exact as long as formatting leaves the notes unchanged.
  out.reserve(size);
  for (const ChangelogEntry& e : entries) out += format_changelog_entry(e);
  return out;
}

}  // namespace ovix::cli::update
