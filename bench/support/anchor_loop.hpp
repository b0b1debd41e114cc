#pragma once

// The anchor of the recording benches: what recording a message needs at the least, on one
// thread. Each message is taken as the payload a device sent (its compact form), decoded into
// its typed value, written as JSON text into a reused string and appended to a chunked,
// LZ4-compressed MCAP file through the public MCAP C++ writer (header-only, found beside the
// repository by bench/CMakeLists.txt, which defines OVIX_MCAP_ANCHOR_WRITER to its writer.hpp;
// without it the anchor is not built). Include this header in one file of a program only: it
// holds the anchor library's implementation.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/json_text.hpp"
// The writer over a caller's own buffer is compiled here for the message types: the library
// compiles it only for its documents.
#include "core/codec/json_write_impl.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "cpu_time.hpp"  // cpu_seconds

#ifdef OVIX_MCAP_ANCHOR_WRITER
#define MCAP_IMPLEMENTATION
#include OVIX_MCAP_ANCHOR_WRITER
#define OVIX_HAVE_ANCHOR 1
#endif

namespace ovix::bench {

/// One message for the anchor: the compact payload of a schema type, or (schema 0) a JSON text
/// the recorder makes itself (a control-mode timeline record), written as it is.
struct AnchorMessage {
  std::uint16_t channel = 0;  ///< index into the anchor's topics
  std::uint16_t schema_id = 0;
  std::vector<std::uint8_t> payload;
  std::string json;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
};

/// The message of `schema_id` whose JSON text `json` a recording holds, as the device sent it
/// (its compact form); a schema without a type, or a text that does not read as one, is kept as
/// JSON text.
inline AnchorMessage anchor_message_from_json(std::uint16_t channel, std::uint16_t schema_id,
                                              const std::string& json, std::uint64_t log_time,
                                              std::uint64_t publish_time) {
  AnchorMessage out{channel, 0, {}, json, log_time, publish_time};
  core::visit_schema(schema_id, [&](auto tag) {
    using T = typename decltype(tag)::type;
    auto value = core::codec::from_json_text<T>(json);
    if (!value) return;
    out.payload = core::compact_to_bytes(*value);
    out.schema_id = schema_id;
    out.json.clear();
  });
  return out;
}

struct AnchorFigures {
  double cpu_us_per_message = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;  ///< the file's size
};

#ifdef OVIX_HAVE_ANCHOR
/// Records `messages` (cycled until `total` are written, 0: once each) on `topics` into a new
/// file at `path` on the calling thread, with 4 MiB LZ4 chunks at the fast level; the thread's
/// CPU time from opening the file to closing it, per message. `paced`: each message is taken
/// no sooner than its log time after the first one's, the thread sleeping until then, as a
/// recorder that receives them as they are sent must. Nothing when the file cannot be opened
/// or a payload does not decode.
inline std::optional<AnchorFigures> run_anchor_loop(const std::vector<std::string>& topics,
                                                    const std::vector<AnchorMessage>& messages,
                                                    const std::filesystem::path& path,
                                                    std::uint64_t total = 0, bool paced = false) {
  if (messages.empty()) return std::nullopt;
  if (total == 0) total = messages.size();
  std::filesystem::remove(path);
  const double cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  ::mcap::McapWriterOptions options("");
  options.compression = ::mcap::Compression::Lz4;
  options.compressionLevel = ::mcap::CompressionLevel::Fast;
  options.chunkSize = 4194304;
  ::mcap::McapWriter writer;
  if (!writer.open(path.string(), options).ok()) return std::nullopt;
  std::vector<std::uint16_t> ids;
  for (const auto& topic : topics) {
    ::mcap::Schema schema(topic, "jsonschema", R"({"type":"object"})");
    writer.addSchema(schema);
    ::mcap::Channel channel(topic, "json", schema.id);
    writer.addChannel(channel);
    ids.push_back(channel.id);
  }
  std::string text;
  text.reserve(16384);
  bool decoded = true;
  // Log times go on from the last message's each time the list starts again.
  const std::uint64_t span = messages.back().log_time - messages.front().log_time + 1'000'000;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < total && decoded; ++i) {
    const AnchorMessage& m = messages[i % messages.size()];
    if (paced) {
      const std::uint64_t due = m.log_time + (i / messages.size()) * span - messages[0].log_time;
      std::this_thread::sleep_until(started + std::chrono::nanoseconds(due));
    }
    const std::string* json = &m.json;
    if (m.schema_id != 0) {
      text.clear();
      core::visit_schema(m.schema_id, [&](auto tag) {
        using T = typename decltype(tag)::type;
        thread_local T value{};
        if (!core::compact_decode_into<T>(m.payload, value)) {
          decoded = false;
          return;
        }
        core::codec::to_json_text_into(text, value);
      });
      json = &text;
    }
    const std::uint64_t shift = (i / messages.size()) * span;
    ::mcap::Message record;
    record.channelId = ids[m.channel];
    record.sequence = static_cast<std::uint32_t>(i);
    record.logTime = m.log_time + shift;
    record.publishTime = m.publish_time + shift;
    record.data = reinterpret_cast<const std::byte*>(json->data());
    record.dataSize = json->size();
    if (!writer.write(record).ok()) return std::nullopt;
  }
  writer.close();
  const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
  if (!decoded) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::filesystem::remove(path, ec);
  return AnchorFigures{cpu * 1e6 / static_cast<double>(total), total, ec ? 0 : size};
}
#endif

}  // namespace ovix::bench
