#pragma once

// Packs a directory tree into one ZIP archive: deflated entries with a fixed time stamp in
// path order (the same tree always gives the same bytes), safe relative names with "/", links
// never followed or stored, and the archive put in place only when complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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

/// Asked while an archive is packed (before each 64 KiB of the files' data and as the archive
/// is written), also from the packing's workers at once: true ends the packing, which then
/// fails with `operation_canceled` ("packing stopped").
using PackStopped = std::function<bool()>;

/// An archive packed whole beside its output and not yet in place. It lies in a folder of its
/// own in the output's folder (".ovix-zip-" + six letters or digits + "." + the writer's
/// process id), held for as long as the object lives; the folder goes with the object, and a
/// later packing into the same folder sweeps those that no writer holds (a killed writer's).
/// An output that is a FIFO or a device is written into, never replaced: its archive is packed
/// in such a folder in the temporary folder instead.
class PackedArchive {
 public:
  PackedArchive(PackedArchive&& other) noexcept;
  PackedArchive& operator=(PackedArchive&&) = delete;
  PackedArchive(const PackedArchive&) = delete;
  PackedArchive& operator=(const PackedArchive&) = delete;
  ~PackedArchive();

  /// Renames the archive onto the output, replacing a file there (the output is the old file
  /// or the new archive whole at every moment), and flushes the folder. Once. A FIFO or a
  /// device at the output gets the archive's bytes instead (see `platform::stream_into`):
  /// `stopped` ends that stream, which fails with `operation_canceled` and a text that says how
  /// much went in ("stopped: <n> of <m> bytes went into <output>"); what went in stays.
  Result<ZipSummary, IoError> place(const PackStopped& stopped = {});

 private:
  friend Result<PackedArchive, IoError> pack_directory(const std::filesystem::path&,
                                                       const std::filesystem::path&, int,
                                                       const PackStopped&);
  PackedArchive() = default;
  Result<ZipSummary, IoError> stream_archive(const PackStopped& stopped);

  int parent_ = -1;  ///< the output's folder
  int folder_ = -1;  ///< the held temporary folder
  std::string folder_name_;
  std::string output_name_;
  /// The FIFO or device the archive is written into; empty for a file that it replaces.
  std::filesystem::path stream_;
  ZipSummary summary_;
};

/// Packs every regular file below `input` into an archive that `place` then puts at `output`,
/// with the refusals of `zip_directory`. Nothing at `output` changes until then; a stop or a
/// failure leaves nothing behind.
Result<PackedArchive, IoError> pack_directory(const std::filesystem::path& input,
                                              const std::filesystem::path& output, int level,
                                              const PackStopped& stopped);

/// Packs every regular file below `input` into a new archive at `output` (deflate at `level`,
/// 0-9), replacing a file there only once the new one is complete and flushed. Refused:
/// an `input` that is not a directory ("zip input must be a directory"), an output whose
/// folder is the input or lies below it, also through links ("zip output must not be inside
/// the input directory"), an output that is a symbolic link ("zip output must not be a
/// symbolic link"), an output that is none of a file, a FIFO or a device ("zip output must be
/// a file, a FIFO or a device"), and a file of 4 GiB or more ("Large file option has not been
/// set").
Result<ZipSummary, IoError> zip_directory(const std::filesystem::path& input,
                                          const std::filesystem::path& output, int level);

/// `zip_directory` at level 6.
Result<ZipSummary, IoError> zip_directory_default(const std::filesystem::path& input,
                                                  const std::filesystem::path& output);

}  // namespace ovix::doctor
