// Drives the MCAP writer with calls chosen by the input bytes (schemas, channels, messages and
// metadata with texts that may not be UTF-8, unknown ids, an early finish), over each
// compression and tiny chunk sizes, then checks that the strict test reader's stream and
// indexed views of the file give back exactly what the writer accepted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text/utf8.hpp"
#include "mcap/writer.hpp"
#include "support/mcap/memory_output.hpp"
#include "support/mcap/reader.hpp"

namespace {

namespace om = ovix::mcap;
namespace rd = ovix::test::mcap;

// Cursor over the fuzz input. Past the end, byte() gives 0 instead of failing, so a call cut short
// still gets all its arguments. Each turn of the main loop takes at least the selector byte, which
// is what makes that loop end.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Most significant byte first, with zeros for missing bytes: 01 02 at the end of the input gives
  // 0x0102000000000000.
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // One byte chooses the length, modulo max + 1: with max 6, a byte of 20 asks for 6 bytes.
  std::string text(std::size_t max) {
    const std::size_t n = std::min<std::size_t>(byte() % (max + 1), size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

[[noreturn]] void mismatch() { std::abort(); }

// Borrows the string's storage, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  om::WriterOptions options;
  options.compression = static_cast<om::Compression>(in.byte() % 3);
  options.chunk_size = 1 + in.byte() % 200;
  // The writer takes the output object, while this shared state keeps the written bytes reachable
  // for the readers below.
  auto state = std::make_shared<rd::MemoryOutput::State>();
  auto opened = om::Writer::open(std::make_unique<rd::MemoryOutput>(state), options);
  if (!opened) mismatch();
  om::Writer writer = std::move(*opened);

  // These lists model the expected file: only accepted calls are added, so anything a refused call
  // leaves behind shows up as a difference at the end.
  std::vector<rd::Schema> schemas;
  std::vector<rd::Channel> channels;
  std::vector<rd::Message> messages;
  std::vector<rd::Metadata> metadata;
  bool finished = false;
  using ovix::base::is_valid_utf8;
  while (!in.empty()) {
    switch (in.byte() % 6) {
      case 0: {
        rd::Schema s{0, in.text(6), in.text(4), in.text(8)};
        auto id = writer.add_schema(s.name, s.encoding, bytes_of(s.data));
        // The schema's data is binary, so only its name and encoding must be UTF-8.
        const bool ok = !finished && is_valid_utf8(s.name) && is_valid_utf8(s.encoding);
        if (id.has_value() != ok) mismatch();
        if (ok) {
          s.id = *id;
          if (s.id != schemas.size() + 1) mismatch();
          schemas.push_back(s);
        }
        break;
      }
      case 1: {
        // With 2 schemas this picks 0 to 3: 0 means a channel without a schema and is accepted, 3
        // is unknown and must be refused.
        const auto schema_id = static_cast<std::uint16_t>(in.byte() % (schemas.size() + 2));
        rd::Channel c{0, schema_id, in.text(6), in.text(4), {}};
        if (in.byte() % 2) c.metadata.emplace(in.text(3), in.text(3));
        auto id = writer.add_channel(c.schema_id, c.topic, c.message_encoding, c.metadata);
        bool ok = !finished && schema_id <= schemas.size() && is_valid_utf8(c.topic) &&
                  is_valid_utf8(c.message_encoding);
        for (const auto& [k, v] : c.metadata) ok = ok && is_valid_utf8(k) && is_valid_utf8(v);
        if (id.has_value() != ok) mismatch();
        if (ok) {
          c.id = *id;
          channels.push_back(c);
        }
        break;
      }
      case 2:
      case 3: {
        rd::Message m;
        m.channel_id = static_cast<std::uint16_t>(in.byte() % (channels.size() + 2));
        m.sequence = static_cast<std::uint32_t>(in.byte());
        // Mostly small times, so that equal and out-of-order ones are common, with a full 64-bit
        // value now and then.
        m.log_time = in.byte() % 4 == 0 ? in.u64() : in.byte();
        m.publish_time = in.byte();
        // The 300-byte body is larger than any chunk size chosen above (at most 200).
        m.data = in.byte() % 16 == 0 ? std::string(300, 'x') : in.text(12);
        auto r = writer.write_message(
            {m.channel_id, m.sequence, m.log_time, m.publish_time, bytes_of(m.data)});
        // Unlike a schema id, channel id 0 is never valid.
        const bool ok = !finished && m.channel_id >= 1 && m.channel_id <= channels.size();
        if (r.has_value() != ok) mismatch();
        if (ok) messages.push_back(m);
        break;
      }
      case 4: {
        rd::Metadata md{in.text(5), {}};
        const int pairs = in.byte() % 3;
        // The right side is evaluated first, so the value's bytes come before the key's; a
        // repeated key keeps the last value.
        for (int i = 0; i < pairs; ++i) md.map[in.text(3)] = in.text(3);
        auto r = writer.write_metadata(md.name, md.map);
        bool ok = !finished && is_valid_utf8(md.name);
        for (const auto& [k, v] : md.map) ok = ok && is_valid_utf8(k) && is_valid_utf8(v);
        if (r.has_value() != ok) mismatch();
        if (ok) metadata.push_back(md);
        break;
      }
      default:
        if (in.byte() % 8 == 0) {
          // The first finish must succeed and any later one fail. The loop goes on afterwards, to
          // check that every further write is refused.
          if (writer.finish().has_value() == finished) mismatch();
          finished = true;
        }
        break;
    }
  }
  if (!finished && !writer.finish()) mismatch();

  // The stream view gives messages in the order written, so it is compared before the sort below.
  auto stream = rd::read_stream(state->bytes);
  if (!stream || !stream->complete || stream->messages != messages || stream->schemas != schemas ||
      stream->channels != channels || stream->metadata != metadata) {
    mismatch();
  }
  auto indexed = rd::read_indexed(state->bytes);
  if (!indexed || indexed->schemas != schemas || indexed->channels != channels ||
      indexed->metadata != metadata || indexed->statistics.message_count != messages.size()) {
    mismatch();
  }
  // The indexed view is ordered by log time, ties in write order, hence a stable sort: times 5, 3,
  // 5 become 3, 5, 5 with the first 5 still ahead.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const auto& a, const auto& b) { return a.log_time < b.log_time; });
  if (indexed->messages != messages) mismatch();
  return 0;
}
