/*
 * Writes a calibration run to an MCAP file and turns failures of the file and of the MCAP writer
 * into one error type. Creation opens the file and passes it to a second factory that accepts any
 * output, which lets tests write to memory. Channels are registered on the wrapped writer first,
 * messages then refer to them by id, and finishing consumes the object. The last log time and the
 * sequence number are the state carried from one message to the next.
 */
#include "sdk/calibration/recording/calibration_mcap_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json/write.hpp"
#include "core/schema/json_schema.hpp"

namespace ovix::sdk {

Result<CalibrationMcapWriter, CalibrationMcapError> CalibrationMcapWriter::create(
    const std::filesystem::path& path) {
  auto output = mcap::FileOutput::create(path, platform::ExistingFile::Fail);
  if (!output) return fail(CalibrationMcapError::io(output.error()));
  return create_over(std::move(*output), path);
}

Result<CalibrationMcapWriter, CalibrationMcapError> CalibrationMcapWriter::create_over(
    std::unique_ptr<mcap::Output> output, const std::filesystem::path& path) {
  mcap::WriterOptions options;
  options.compression = mcap::Compression::Lz4;
  options.compression_level = 0;
  options.chunk_size = kChunkSize;
  auto writer = mcap::Writer::open(std::move(output), std::move(options));
  if (!writer) return fail(CalibrationMcapError::mcap(writer.error().text()));
  return CalibrationMcapWriter(std::move(*writer), path);
}

Result<void, CalibrationMcapError> CalibrationMcapWriter::write_message(
    std::uint16_t channel_id, std::uint64_t log_time, std::uint64_t publish_time,
    std::span<const std::uint8_t> data) {
  // After a message at 100, one stamped 90/90 is written as 100/100.
  const std::uint64_t log = std::max(log_time, last_time_);
  // The publish time is compared with the clamped log time, not the requested one. With the last
  // time at 100, a message stamped 90/95 would otherwise be published before it was logged.
  const std::uint64_t publish = std::max(publish_time, log);
  auto written = writer_.write_message({channel_id, sequence_, log, publish, data});
  if (!written) return fail(CalibrationMcapError::mcap(written.error().text()));
  // Both values change only after a successful write, so the next attempt reuses the number and
  // the sequence has no gap.
  ++sequence_;
  last_time_ = log;
  return {};
}

Result<void, CalibrationMcapError> CalibrationMcapWriter::write_metadata(const std::string& name,
                                                                         mcap::TextMap map) {
  auto written = writer_.write_metadata(name, map);
  if (!written) return fail(CalibrationMcapError::mcap(written.error().text()));
  return {};
}

// Callable only on an rvalue, so the caller has to write std::move and shows that the object is
// spent.
Result<std::uint64_t, CalibrationMcapError> CalibrationMcapWriter::finish() && {
  // The writer is released at the end of this call whatever happens: a failed finish writes
  // nothing more, a finished one nothing at all.
  mcap::Writer writer = std::move(writer_);
  if (auto finished = writer.finish(); !finished) {
    const mcap::Error& error = finished.error();
    return fail(CalibrationMcapError::mcap(error.text()));
  }
  // The sync follows finish so that it covers the summary and footer, and the size is read last so
  // that it counts them too.
  if (auto synced = writer.sync(); !synced) {
    return fail(CalibrationMcapError::io(synced.error().cause()));
  }
  auto size = writer.output().size();
  if (!size) return fail(CalibrationMcapError::io(size.error()));
  return *size;
}

Result<std::uint16_t, CalibrationMcapError> register_json_channel(mcap::Writer& writer,
                                                                  std::uint16_t schema_id,
                                                                  std::string_view topic) {
  const std::optional<base::json::Value> document = core::schema_document(schema_id);
  if (!document) {
    return fail(CalibrationMcapError::mcap(
        fmt::format("JSON schema is unavailable for schema id {:#06x}", schema_id)));
  }
  // The schema is named by its own title, so that a reader finds the same name for one type
  // on every channel that carries it.
  const base::json::Value* title =
      document->is_object() ? document->as_object().find("title") : nullptr;
  // A document that is not an object, or whose title is missing or not a string, is reported like
  // a missing one, since there is no name to register it under.
  if (title == nullptr || !title->is_string()) {
    return fail(CalibrationMcapError::mcap(
        fmt::format("JSON schema is unavailable for schema id {:#06x}", schema_id)));
  }
  const std::string text = base::json::to_compact(*document);
  // This is a view into `text`, which has to stay alive until the schema has been added.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto schema = writer.add_schema(title->as_string(), "jsonschema", bytes);
  if (!schema) return fail(CalibrationMcapError::mcap(schema.error().text()));
  auto channel = writer.add_channel(*schema, topic, "json");
  if (!channel) return fail(CalibrationMcapError::mcap(channel.error().text()));
  return *channel;
}

}  // namespace ovix::sdk
