#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "mcap/writer.hpp"

namespace ovix::sdk {

/// A failure of the calibration recording file: an I/O error of the file, or the MCAP
/// writer's error as its display text.
class CalibrationMcapError {
 public:
  enum class Kind { Io, Mcap };

  static CalibrationMcapError io(std::error_code error) { return {Kind::Io, error, {}}; }
  static CalibrationMcapError mcap(std::string text) { return {Kind::Mcap, {}, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  /// The I/O error (`Io` only).
  const std::error_code& io_error() const noexcept { return io_; }
  /// The I/O error's text, or the MCAP writer's text.
  std::string text() const { return kind_ == Kind::Io ? io_.message() : mcap_; }

 private:
  CalibrationMcapError(Kind kind, std::error_code io, std::string mcap)
      : kind_(kind), io_(io), mcap_(std::move(mcap)) {}
  Kind kind_;
  std::error_code io_;
  std::string mcap_;
};

/// The writer of a calibration run's full.mcap: LZ4 chunks of 4 MiB, times that never go
/// backwards, sequence numbers from 0, and a close that reaches the storage device.
///
/// Log times are clamped to be at least the last log time written, publish times to be at
/// least their log time. A failed message changes neither the last time nor the sequence.
/// Releasing an unfinished writer completes the file (summary and footer) without syncing it.
class CalibrationMcapWriter {
 public:
  static constexpr std::uint64_t kChunkSize = 4 * 1024 * 1024;

  /// Creates the file at `path`; an existing file (or a symbolic link) there fails with `Io`
  /// and is left untouched.
  static Result<CalibrationMcapWriter, CalibrationMcapError> create(
      const std::filesystem::path& path);
  /// As `create`, over an output the caller made (`path` is kept for messages).
  static Result<CalibrationMcapWriter, CalibrationMcapError> create_over(
      std::unique_ptr<mcap::Output> output, const std::filesystem::path& path);

  CalibrationMcapWriter(CalibrationMcapWriter&&) noexcept = default;
  CalibrationMcapWriter& operator=(CalibrationMcapWriter&&) noexcept = default;

  /// Writes one message on a channel registered on `mcap_writer()`; `Mcap` on failure.
  Result<void, CalibrationMcapError> write_message(std::uint16_t channel_id, std::uint64_t log_time,
                                                   std::uint64_t publish_time,
                                                   std::span<const std::uint8_t> data);
  /// Writes one metadata record with the map's pairs in key order; `Mcap` on failure.
  Result<void, CalibrationMcapError> write_metadata(const std::string& name, mcap::TextMap map);
  /// Finishes the file (summary and footer; `Mcap` on failure), syncs it to the storage
  /// device and reads its size (`Io` on failure), and closes it. Returns the file's length.
  Result<std::uint64_t, CalibrationMcapError> finish() &&;

  /// The MCAP writer, for registering the run's schemas and channels.
  mcap::Writer& mcap_writer() noexcept { return writer_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  CalibrationMcapWriter(mcap::Writer writer, std::filesystem::path path)
      : writer_(std::move(writer)), path_(std::move(path)) {}

  mcap::Writer writer_;
  std::filesystem::path path_;
  std::uint64_t last_time_ = 0;
  std::uint32_t sequence_ = 0;  // wraps after 2^32 messages
};

/// Registers a schema named by the title of the JSON schema of schema id `id` (for example
/// "ovix.FrameTransforms"; encoding "jsonschema", the compact document) and a "json" channel on
/// `topic` over it, without metadata; returns the channel id. A
/// schema id without a JSON schema fails with "JSON schema is unavailable for schema id
/// 0x8001" (the id as "0x" and four lower-case hex digits); a writer failure with its text.
Result<std::uint16_t, CalibrationMcapError> register_json_channel(mcap::Writer& writer,
                                                                  std::uint16_t schema_id,
                                                                  std::string_view topic);
template <std::uint16_t SchemaId>
Result<std::uint16_t, CalibrationMcapError> register_json_channel(mcap::Writer& writer,
                                                                  std::string_view topic) {
  return register_json_channel(writer, SchemaId, topic);
}

}  // namespace ovix::sdk
