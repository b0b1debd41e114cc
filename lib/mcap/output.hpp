#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "base/result.hpp"
#include "platform/file.hpp"

namespace ovix::mcap {

/// Where a `Writer` puts its bytes: a file, or a test double. Writes always append.
class Output {
 public:
  virtual ~Output() = default;
  /// Appends `bytes`. `written` receives how many of them reached the output, also when an
  /// error cut the write short.
  virtual std::error_code write(std::span<const std::uint8_t> bytes,
                                std::size_t& written) noexcept = 0;
  /// Cuts the output back to its first `size` bytes; later writes append from there.
  virtual std::error_code truncate(std::uint64_t size) noexcept = 0;
  /// Makes every written byte durable (fsync for a file).
  virtual std::error_code sync() noexcept = 0;
  /// The output's size as stored (a file's size on disk).
  virtual Result<std::uint64_t, std::error_code> size() noexcept = 0;
};

/// An `Output` over a file descriptor it owns.
class FileOutput final : public Output {
 public:
  explicit FileOutput(platform::File file) noexcept : file_(std::move(file)) {}

  /// Creates the file at `path` (a symbolic link at the last component is never followed);
  /// `existing` says whether a file already there fails the call or is truncated.
  static Result<std::unique_ptr<FileOutput>, std::error_code> create(
      const std::filesystem::path& path, platform::ExistingFile existing) noexcept;

  std::error_code write(std::span<const std::uint8_t> bytes,
                        std::size_t& written) noexcept override;
  std::error_code truncate(std::uint64_t size) noexcept override;
  std::error_code sync() noexcept override;
  Result<std::uint64_t, std::error_code> size() noexcept override;

 private:
  platform::File file_;
};

}  // namespace ovix::mcap
