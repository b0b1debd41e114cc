/*
 * Writes a recording as MCAP through an EncoderWriter, which holds the mcap writer, the path and
 * the count of messages written. Once it is open, channels are registered to get the ids that
 * messages are written under, and finish_writer consumes it. The count links these steps: a
 * successful message raises it, and finishing compares it with the writer's own statistics.
 * Failures come back as RecorderError, with most writer errors flattened to text that includes
 * their system cause.
 */
#include "recording/mcap_writer.hpp"

#include <algorithm>
#include <string>

#include "base/log/log.hpp"
#include "base/order/listing_order.hpp"

namespace ovix::recording {
namespace {

constexpr std::string_view kTarget = "ovix_recording::encoder";

mcap::Compression to_mcap(Compression compression) {
  switch (compression) {
    case Compression::Lz4:
      return mcap::Compression::Lz4;
    case Compression::Zstd:
      return mcap::Compression::Zstd;
    case Compression::None:
      // Leaves the switch for the final return, which also gives a value outside the enumerators
      // no compression.
      break;
  }
  return mcap::Compression::None;
}

}  // namespace

// A failure to create the file is an Io error that keeps the system's code; once the output
// exists, a failure to open the writer is McapWrite with text only.
Result<EncoderWriter, RecorderError> open_mcap_writer(const std::filesystem::path& path,
                                                      Compression compression,
                                                      std::uint64_t chunk_size,
                                                      std::uint64_t chunk_duration_ns) {
  auto output = mcap::FileOutput::create(path, platform::ExistingFile::Truncate);
  if (!output) {
    OVIX_LOG_ERROR(kTarget, "failed to create MCAP file at {}: {}", path.string(),
                   output.error().message());
    return fail(RecorderError::io(output.error()));
  }
  return open_mcap_writer(std::move(*output), path, compression, chunk_size, chunk_duration_ns);
}

// Takes any output and does not open path itself, which is kept for the log lines of
// finish_writer.
Result<EncoderWriter, RecorderError> open_mcap_writer(std::unique_ptr<mcap::Output> output,
                                                      const std::filesystem::path& path,
                                                      Compression compression,
                                                      std::uint64_t chunk_size,
                                                      std::uint64_t chunk_duration_ns) {
  mcap::WriterOptions options;
  options.compression = to_mcap(compression);
  options.chunk_size = chunk_size;
  options.chunk_duration = chunk_duration_ns;
  auto writer = mcap::Writer::open(std::move(output), std::move(options));
  if (!writer) {
    const std::string text = error_chain_text(writer.error());
    OVIX_LOG_ERROR(kTarget, "failed to initialize MCAP writer: {}", text);
    return fail(RecorderError::mcap_write(text));
  }
  return EncoderWriter(std::move(*writer), path);
}

// A failed sync is returned as Io, taken from the cause of the writer's error, and is not logged
// here.
Result<void, RecorderError> flush_writer(EncoderWriter& writer) {
  if (auto synced = writer.writer_.sync(); !synced)
    return fail(RecorderError::io(synced.error().cause()));
  return {};
}

Result<std::uint16_t, RecorderError> register_channel(EncoderWriter& writer, std::string_view topic,
                                                      std::string_view schema_encoding,
                                                      std::string_view schema_text) {
  // "tf" becomes "/tf", "/tf" stays as it is and an empty topic becomes "/". The result names both
  // the schema and the channel.
  const std::string name = topic.starts_with('/') ? std::string(topic) : "/" + std::string(topic);
  auto schema_id = writer.writer_.add_schema(
      name, schema_encoding,
      {reinterpret_cast<const std::uint8_t*>(schema_text.data()), schema_text.size()});
  if (!schema_id) {
    const std::string text = error_chain_text(schema_id.error());
    OVIX_LOG_ERROR(kTarget, "failed to add schema for topic '{}': {}", name, text);
    return fail(RecorderError::mcap_write(text));
  }
  // The schema has to be added first because the channel refers to it by id.
  auto channel_id = writer.writer_.add_channel(*schema_id, name, "json");
  if (!channel_id) {
    const std::string text = error_chain_text(channel_id.error());
    OVIX_LOG_ERROR(kTarget, "failed to add channel for topic '{}': {}", name, text);
    return fail(RecorderError::mcap_write(text));
  }
  OVIX_LOG_DEBUG(kTarget, "registered channel '{}' with channel_id={}, schema_id={}", name,
                 *channel_id, *schema_id);
  return *channel_id;
}

Result<void, RecorderError> write_channel_message(EncoderWriter& writer, std::uint16_t channel_id,
                                                  std::uint64_t log_time,
                                                  std::uint64_t publish_time,
                                                  std::span<const std::uint8_t> payload) {
  // Counts over all channels, so one channel's numbers can have gaps: messages to channels 1, 2
  // and 1 get 0, 1 and 2. The cast keeps the low 32 bits, so the number after 4294967295 is 0
  // again.
  const auto sequence = static_cast<std::uint32_t>(writer.messages_written_);
  auto written =
      writer.writer_.write_message({channel_id, sequence, log_time, publish_time, payload});
  if (!written) {
    const std::string text = error_chain_text(written.error());
    OVIX_LOG_ERROR(kTarget, "failed to write message to channel {} at log_time={}: {}", channel_id,
                   log_time, text);
    return fail(RecorderError::mcap_write(text));
  }
  // Raised only after success: counting a failed message would make finish_writer expect more than
  // the statistics report.
  ++writer.messages_written_;
  return {};
}

// Metadata is not a message, so messages_written_ stays unchanged.
Result<void, RecorderError> write_metadata(EncoderWriter& writer, std::string_view name,
                                           const mcap::TextMap& map) {
  auto written = writer.writer_.write_metadata(name, map);
  if (!written) {
    const std::string text = error_chain_text(written.error());
    OVIX_LOG_ERROR(kTarget, "failed to write metadata '{}': {}", name, text);
    return fail(RecorderError::mcap_write(text));
  }
  OVIX_LOG_DEBUG(kTarget, "wrote metadata '{}' with {} entries", name, map.size());
  return {};
}

// Both the total and the sum over the channels must equal expected. With 5 expected, counts of 3
// and 2 pass, while 3 and 1 fail even if the total says 5. A recording without messages passes
// with zeros, but absent statistics are an error. size_bytes is left for finish_writer to fill.
Result<WriterFinishStats, RecorderError> check_finish_counts(
    std::uint64_t expected, const std::optional<mcap::Statistics>& statistics) {
  if (!statistics) return fail(RecorderError::mcap_finish("writer returned no message statistics"));
  WriterFinishStats stats;
  stats.message_count = statistics->message_count;
  stats.channel_message_counts = statistics->channel_message_counts;
  base::order::stable_sort_by(
      stats.channel_message_counts, [](const auto& count) { return count.first; },
      base::order::channel_id_before);
  std::uint64_t sum = 0;
  for (const auto& [channel, count] : stats.channel_message_counts) sum += count;
  if (stats.message_count != expected || sum != expected) {
    return fail(RecorderError::mcap_finish("writer message count mismatch"));
  }
  return stats;
}

// The order matters: finish() and sync() come before the counts are checked, and the size is read
// last so that it covers what finish() wrote. A failure returns at once, and as the writer has
// been moved out, the caller cannot retry with the same encoder. A failing finish() is reported as
// McapWrite; McapFinish comes from the count check.
Result<WriterFinishStats, RecorderError> finish_writer(EncoderWriter&& encoder) {
  const std::uint64_t expected = encoder.messages_written_;
  const std::filesystem::path path = std::move(encoder.path_);
  // Released when this call ends, whatever happens: nothing more is written after a failure.
  mcap::Writer writer = std::move(encoder.writer_);
  if (auto finished = writer.finish(); !finished) {
    const std::string text = error_chain_text(finished.error());
    OVIX_LOG_ERROR(kTarget, "failed to finish MCAP writer: {}", text);
    return fail(RecorderError::mcap_write(text));
  }
  // The file is synced before its size is read: the manifest that calls it complete is too.
  if (auto synced = writer.sync(); !synced) return fail(RecorderError::io(synced.error().cause()));
  auto stats = check_finish_counts(expected, writer.statistics());
  if (!stats) return stats;
  auto size = writer.output().size();
  if (!size) {
    OVIX_LOG_ERROR(kTarget, "failed to read file size for {}: {}", path.string(),
                   size.error().message());
    return fail(RecorderError::io(size.error()));
  }
  stats->size_bytes = *size;
  OVIX_LOG_INFO(kTarget, "MCAP recording finished: {} frames, {} bytes at {}", stats->message_count,
                *size, path.string());
  return stats;
}

}  // namespace ovix::recording
