#pragma once

// The only code that touches a recording's MCAP file: opened by the recorder start, written by
// the encoder task, finished with a check of the writer's statistics. Log target
// `ovix_recording::encoder`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "mcap/writer.hpp"
#include "recording/error.hpp"

namespace ovix::recording {

/// Compression of the recording's chunks, in the order the recorder configuration names them.
enum class Compression { Lz4, Zstd, None };

/// What `finish_writer` returns.
struct WriterFinishStats {
  std::uint64_t size_bytes = 0;     ///< the file's size on disk
  std::uint64_t message_count = 0;  ///< messages in the file
  /// Messages per channel, by channel id ascending.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> channel_message_counts;
};

/// The MCAP writer over its file, the file's path and the number of messages written.
/// Releasing it without `finish_writer` completes the file (summary and footer), ignoring the
/// result. One task uses it at a time.
class EncoderWriter {
 public:
  EncoderWriter(EncoderWriter&&) noexcept = default;
  EncoderWriter& operator=(EncoderWriter&&) noexcept = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t messages_written() const noexcept { return messages_written_; }

 private:
  EncoderWriter(mcap::Writer writer, std::filesystem::path path)
      : writer_(std::move(writer)), path_(std::move(path)) {}

  friend Result<EncoderWriter, RecorderError> open_mcap_writer(std::unique_ptr<mcap::Output>,
                                                               const std::filesystem::path&,
                                                               Compression, std::uint64_t,
                                                               std::uint64_t);
  friend Result<void, RecorderError> flush_writer(EncoderWriter&);
  friend Result<std::uint16_t, RecorderError> register_channel(EncoderWriter&, std::string_view,
                                                               std::string_view, std::string_view);
  friend Result<void, RecorderError> write_channel_message(EncoderWriter&, std::uint16_t,
                                                           std::uint64_t, std::uint64_t,
                                                           std::span<const std::uint8_t>);
  friend Result<void, RecorderError> write_metadata(EncoderWriter&, std::string_view,
                                                    const mcap::TextMap&);
  friend Result<WriterFinishStats, RecorderError> finish_writer(EncoderWriter&&);
  friend struct EncoderWriterTestAccess;  // defined by tests only

  mcap::Writer writer_;
  std::filesystem::path path_;
  std::uint64_t messages_written_ = 0;
};

/// Creates the file at `path` (an existing file is truncated; a symbolic link at the last
/// component is refused) and starts the MCAP writer with the given compression and chunk size
/// in bytes; a chunk also closes once its log times span `chunk_duration_ns` (0: by size
/// only). `Io` when the file cannot be created, `McapWrite` when the writer cannot start.
Result<EncoderWriter, RecorderError> open_mcap_writer(const std::filesystem::path& path,
                                                      Compression compression,
                                                      std::uint64_t chunk_size,
                                                      std::uint64_t chunk_duration_ns = 0);

/// The same over an output the caller made (a memory output in tests); `path` names the file
/// in log lines and the statistics' size check reads the output's size.
Result<EncoderWriter, RecorderError> open_mcap_writer(std::unique_ptr<mcap::Output> output,
                                                      const std::filesystem::path& path,
                                                      Compression compression,
                                                      std::uint64_t chunk_size,
                                                      std::uint64_t chunk_duration_ns = 0);

/// Empties the writer's buffer into the file and makes it durable (`Io` on failure): what
/// was written so far survives a crash.
Result<void, RecorderError> flush_writer(EncoderWriter& writer);

/// Adds a schema (named after the topic, with the given encoding and text) and a JSON channel
/// on the topic, prefixed with "/" when it lacks one. Returns the channel id, or `McapWrite`.
Result<std::uint16_t, RecorderError> register_channel(EncoderWriter& writer, std::string_view topic,
                                                      std::string_view schema_encoding,
                                                      std::string_view schema_text);

/// Writes one message with sequence = the low 32 bits of the messages written so far; times are
/// nanoseconds since 1970. `McapWrite` on failure, which leaves the count unchanged.
Result<void, RecorderError> write_channel_message(EncoderWriter& writer, std::uint16_t channel_id,
                                                  std::uint64_t log_time,
                                                  std::uint64_t publish_time,
                                                  std::span<const std::uint8_t> payload);

/// Writes one metadata record. `McapWrite` on failure.
Result<void, RecorderError> write_metadata(EncoderWriter& writer, std::string_view name,
                                           const mcap::TextMap& map);

/// Finishes the file (`McapWrite`), syncs it to the storage device (`Io`), checks the writer's
/// statistics against the messages written (`McapFinish`) and reads the file's size (`Io`).
Result<WriterFinishStats, RecorderError> finish_writer(EncoderWriter&& writer);

/// The statistics check of `finish_writer`: the message count and the per-channel counts
/// (sorted by channel id) when both agree with `expected`, else `McapFinish` ("writer returned
/// no message statistics", "writer message count mismatch").
Result<WriterFinishStats, RecorderError> check_finish_counts(
    std::uint64_t expected, const std::optional<mcap::Statistics>& statistics);

}  // namespace ovix::recording
