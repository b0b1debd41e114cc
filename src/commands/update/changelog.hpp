#pragma once
// The release notes of several releases as one text: each release's entry formatted, the
// texts joined in the order given.
#include <string>
#include <vector>

namespace ovix::cli::update {

/// One release's changelog entry: its release notes as the release carries them.
struct ChangelogEntry {
  std::string notes;
};

/// The entry's text: its notes, unchanged (rendering for a terminal is the report's).
std::string format_changelog_entry(const ChangelogEntry& entry);

/// Every entry formatted and concatenated in list order, no separator added; an empty list
/// gives the empty text.
std::string join_changelog_entries(const std::vector<ChangelogEntry>& entries);

}  // namespace ovix::cli::update
