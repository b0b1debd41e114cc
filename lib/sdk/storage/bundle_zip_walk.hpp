#pragma once

// The one walk over the entries of a user-data bundle opened with libarchive: every header in
// the archive's order handed to the reader's visitor, with the bundle's entry count limit
// checked before an entry past it is handed on. Every reader of a bundle's entries (the SDK's
// extraction, the command line's summary, model list and owner rewrite) walks with it; each
// puts the walk's faults in its own words. Header-only, so that a reader built without the
// SDK library (the fuzz targets) walks the same way.

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "base/result.hpp"

namespace ovix::sdk {

/// Most entries a bundle may hold (folders included); real bundles hold a few hundred.
inline constexpr std::uint64_t kBundleEntryCountLimit = 65'536;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
/// An archive reader that is freed with its holder.
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

/// Why a walk ended before the archive's end.
enum class BundleZipFault {
  UnreadableHeader,  ///< the header of the entry at the index cannot be read (see the archive)
  TooManyEntries,    ///< the archive holds an entry past the first kBundleEntryCountLimit
};

/// "bundle has more than 65536 entries": the text of `BundleZipFault::TooManyEntries`.
inline std::string bundle_entry_count_text() {
  return "bundle has more than " + std::to_string(kBundleEntryCountLimit) + " entries";
}

/// The entry's name as the archive stores it (UTF-8 when it can say), or null when it has none
/// that is text.
inline const char* bundle_entry_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname_utf8(entry);
  return raw != nullptr ? raw : archive_entry_pathname(entry);
}

/// Reads the headers of `a` from the next one on and calls `visit(entry, index)` for each, in
/// order, the index counting from 0; succeeds at the archive's end. A header that exists past
/// the first kBundleEntryCountLimit ends the walk with `fault(TooManyEntries, index)` before
/// its read result is looked at; an unreadable one with `fault(UnreadableHeader, index)`; a
/// failure `visit` returns ends it as that failure. `visit` returns a `Result<void, E>`,
/// `fault` an `E`.
template <class Visit, class Fault>
auto walk_bundle_zip(archive* a, Visit&& visit, Fault&& fault)
    -> std::invoke_result_t<Visit&, archive_entry*, std::size_t> {
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (index >= kBundleEntryCountLimit) return fail(fault(BundleZipFault::TooManyEntries, index));
    if (rc != ARCHIVE_OK) return fail(fault(BundleZipFault::UnreadableHeader, index));
    if (auto visited = visit(entry, index); !visited) return visited;
  }
}

}  // namespace ovix::sdk
