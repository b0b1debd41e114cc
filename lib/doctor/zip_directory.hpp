#pragma once

// Packs a directory tree into one ZIP archive: deflated entries with a fixed time stamp in
// path order (the same tree always gives the same bytes), safe relative names with "/", links
// never followed or stored, and the archive put in place only when complete.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "doctor/io_error.hpp"

namespace ovix::doctor {

struct ZipSummary {
  std::filesystem::path path;  ///< the output as the caller gave it
  std::uint64_t files = 0;
  /// Size of the finished archive (the packed files' total when it cannot be read).
  std::uint64_t bytes = 0;
};

/// Every regular file below `directory` at any depth (links to files or folders skipped, never
/// followed), sorted by path component by component.
Result<std::vector<std::filesystem::path>, IoError> collect_files(
    const std::filesystem::path& directory);

/// Packs every regular file below `input` into a new archive at `output` (deflate at `level`,
/// 0-9), replacing a file there only once the new one is complete and flushed. Refused:
/// an `input` that is not a directory ("zip input must be a directory"), an output whose
/// folder is the input or lies below it, also through links ("zip output must not be inside
/// the input directory"), an output that is a symbolic link ("zip output must not be a
/// symbolic link"), and a file of 4 GiB or more ("Large file option has not been set").
Result<ZipSummary, IoError> zip_directory(const std::filesystem::path& input,
                                          const std::filesystem::path& output, int level);

/// `zip_directory` at level 6.
Result<ZipSummary, IoError> zip_directory_default(const std::filesystem::path& input,
                                                  const std::filesystem::path& output);

}  // namespace ovix::doctor
