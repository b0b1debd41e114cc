/*
 * Turns the bytes of a live stream back into frames and those into comparable text. Received
 * chunks go into the splitter, which cuts out whole frames by their length field; each frame then
 * goes to the decoder and its result to the dumper. The decoder walks the frame with a
 * bounds-checked cursor whose error flag is sticky, so a run of reads can be checked once at its
 * end. Offsets for padding count from the start of the frame, length field included, so a frame
 * must be passed whole.
 */
#include "support/viz/stream_client.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace ovix::test::viz {
namespace {

using ovix::viz::Component;
using ovix::viz::ScalarType;
using ovix::viz::TimelineKind;
using ovix::viz::TimeValue;

// 256 MiB. A length field above this is reported as an error at once, instead of the splitter
// waiting for that many bytes.
constexpr std::uint32_t kMaxFrame = 256u * 1024 * 1024;

// Cursor over borrowed bytes, which must outlive it. After the first read past the end ok_ stays
// false, the position stops moving, and the number and string reads return zero or empty.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  bool ok() const { return ok_; }
  // Moves up to the next multiple of a: from offset 17 with a = 4, r is 1 and 3 bytes are skipped.
  // An aligned position stays.
  void align(std::size_t a) {
    const std::size_t r = pos_ % a;
    if (r) skip(a - r);
  }
  void skip(std::size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return {};
    }
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::uint8_t u8() {
    auto s = bytes(1);
    return ok_ ? s[0] : 0;
  }
  std::uint32_t u32() {
    align(4);
    auto s = bytes(4);
    if (!ok_) return 0;
    return std::uint32_t(s[0]) | std::uint32_t(s[1]) << 8 | std::uint32_t(s[2]) << 16 |
           std::uint32_t(s[3]) << 24;
  }
  std::uint64_t u64() {
    align(8);
    auto s = bytes(8);
    if (!ok_) return 0;
    std::uint64_t v = 0;
    // Little-endian: starting from the last byte, each step shifts the earlier ones up, so s[0]
    // ends lowest.
    for (int i = 7; i >= 0; --i) v = v << 8 | s[i];
    return v;
  }
  // A 32-bit byte count, the bytes, then padding to 4. Five characters starting at offset 8 take
  // 12 to 16, and the cursor ends at 20.
  std::string str() {
    const std::uint32_t n = u32();
    auto s = bytes(n);
    align(4);
    return ok_ ? std::string(reinterpret_cast<const char*>(s.data()), s.size()) : std::string();
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool read_component(Reader& r, Component& c) {
  c.name = r.str();
  c.type = static_cast<ScalarType>(r.u8());
  r.skip(3);
  c.width = r.u32();
  const std::uint32_t count = r.u32();
  if (!r.ok()) return false;
  // Text has no fixed element size, so its strings follow one by one and the width is not used in
  // reading them.
  if (c.type == ScalarType::Text) {
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) c.texts.push_back(r.str());
    return r.ok();
  }
  const std::size_t size = ovix::viz::scalar_size(c.type);
  // A type without a size is refused here, which also keeps the division by that size in
  // dump_component from being by zero.
  if (size == 0 || c.width == 0) return false;
  const std::uint64_t n = std::uint64_t(count) * c.width * size;
  if (n > kMaxFrame) return false;
  // The values start on a multiple of 8, but what follows them needs just 4: ten U8 values at
  // offset 40 end at 50, and reading goes on at 52.
  r.align(8);
  auto data = r.bytes(static_cast<std::size_t>(n));
  r.align(4);
  if (!r.ok()) return false;
  c.data.assign(data.begin(), data.end());
  return true;
}

bool read_rows(Reader& r, std::vector<Row>& rows) {
  const std::uint32_t n = r.u32();
  // The count comes from the frame, so nothing is reserved from it; a count larger than the data
  // ends at the first failed read, and the caller drops the partial rows.
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    Row row;
    r.align(8);
    row.path = r.str();
    row.is_static = r.u8() != 0;
    r.skip(3);
    const std::uint32_t times = r.u32();
    for (std::uint32_t t = 0; t < times && r.ok(); ++t) {
      TimeValue tv;
      tv.timeline = r.str();
      tv.kind = static_cast<TimelineKind>(r.u8());
      r.skip(3);
      tv.value = static_cast<std::int64_t>(r.u64());
      row.times.push_back(std::move(tv));
    }
    const std::uint32_t comps = r.u32();
    for (std::uint32_t k = 0; k < comps && r.ok(); ++k) {
      Component c;
      if (!read_component(r, c)) return false;
      row.components.push_back(std::move(c));
    }
    r.align(8);
    rows.push_back(std::move(row));
  }
  return r.ok();
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string dump_component(const Component& c) {
  std::string values;
  // Counts single scalars, not elements: two F32 elements of width 3 hold 24 bytes and give six
  // values in one flat list.
  const std::size_t n =
      c.type == ScalarType::Text ? c.texts.size() : c.data.size() / ovix::viz::scalar_size(c.type);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) values += ',';
    switch (c.type) {
      case ScalarType::Text:
        values += json_text(c.texts[i]);
        break;
      case ScalarType::U8:
        values += fmt::format("{}", c.data[i]);
        break;
      case ScalarType::U32:
        values += fmt::format("{}", c.at<std::uint32_t>(i));
        break;
      case ScalarType::I64:
        // Quoted because a reader that keeps JSON numbers as doubles is exact only up to 2^53.
        values += fmt::format("\"{}\"", c.at<std::int64_t>(i));
        break;
      case ScalarType::F32:
        // The bits are read as an integer, so the text does not depend on float formatting and
        // keeps -0 apart from 0: 1.0 gives "3f800000".
        values += fmt::format("\"{:08x}\"", c.at<std::uint32_t>(i));
        break;
      case ScalarType::F64:
        values += fmt::format("\"{:016x}\"", c.at<std::uint64_t>(i));
        break;
    }
  }
  return fmt::format("{{\"name\":{},\"type\":{},\"width\":{},\"values\":[{}]}}", json_text(c.name),
                     static_cast<int>(c.type), c.width, values);
}

std::string dump_rows(const std::vector<Row>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (i) out += ',';
    std::string times;
    for (std::size_t t = 0; t < row.times.size(); ++t) {
      if (t) times += ',';
      times += fmt::format("{{\"timeline\":{},\"kind\":{},\"value\":\"{}\"}}",
                           json_text(row.times[t].timeline), static_cast<int>(row.times[t].kind),
                           row.times[t].value);
    }
    std::string comps;
    for (std::size_t k = 0; k < row.components.size(); ++k) {
      if (k) comps += ',';
      comps += dump_component(row.components[k]);
    }
    out += fmt::format("{{\"path\":{},\"static\":{},\"times\":[{}],\"components\":[{}]}}",
                       json_text(row.path), row.is_static ? "true" : "false", times, comps);
  }
  return out;
}

}  // namespace

Result<DecodedFrame, std::string> decode_frame(std::span<const std::uint8_t> frame) {
  Reader r(frame);
  const std::uint32_t length = r.u32();
  // The length does not count its own four bytes. It must match the span exactly, so a cut frame
  // or two joined frames are refused.
  if (!r.ok() || length != frame.size() - 4 || length < 4)
    return fail(std::string("bad frame length"));
  DecodedFrame out;
  out.kind = r.u8();
  // The kind byte and this padding are the 4 bytes that make up the smallest length; the body
  // starts at offset 8.
  r.skip(3);
  bool ok = true;
  switch (static_cast<FrameKind>(out.kind)) {
    case FrameKind::Hello:
      out.version = r.u32();
      out.hello.kind = static_cast<ovix::viz::StoreKind>(r.u8());
      r.skip(3);
      out.hello.application_id = r.str();
      out.hello.recording_id = r.str();
      out.hello.name = r.str();
      out.hello.start_time_ns = static_cast<std::int64_t>(r.u64());
      break;
    case FrameKind::Batch:
      ok = read_rows(r, out.rows);
      break;
    case FrameKind::Layout: {
      const std::uint32_t n = r.u32();
      for (std::uint32_t i = 0; i < n && ok && r.ok(); ++i) {
        LayoutMessage m;
        m.kind = static_cast<LayoutMessage::Kind>(r.u8());
        m.make_active = r.u8() != 0;
        m.make_default = r.u8() != 0;
        r.skip(1);
        m.store_id = r.str();
        // The loop condition tests ok, so a failed message is not hidden by a later good one.
        ok = read_rows(r, m.rows);
        out.layout.push_back(std::move(m));
      }
      break;
    }
    case FrameKind::ReplayEnd:
    case FrameKind::Dropped:
      out.count = r.u64();
      break;
    case FrameKind::Heartbeat:
      break;
    case FrameKind::Status: {
      const std::uint32_t n = r.u32();
      for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        ovix::viz::StreamStatus st;
        st.name = r.str();
        const std::uint8_t state = r.u8();
        r.skip(3);
        st.detail = r.str();
        // A state outside 1 to 5 makes the whole frame malformed, though the remaining entries are
        // still read.
        if (state < 1 || state > 5) ok = false;
        st.state = static_cast<ovix::viz::StreamStatus::State>(state);
        out.status.streams.push_back(std::move(st));
      }
      break;
    }
    default:
      return out;  // unknown kinds are skipped by their length
  }
  if (!ok || !r.ok()) return fail(fmt::format("malformed frame of kind {}", out.kind));
  return out;
}

void FrameSplitter::feed(std::span<const std::uint8_t> bytes) {
  // Storage is reset once all of it was handed out. Until then taken frames stay in front of
  // start_, and new bytes join any partial frame at the end.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameSplitter::feed(const char* data, std::size_t n) {
  feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
}

// An empty optional means more bytes are needed, so callers loop until they get one and then feed
// again. An error consumes nothing, so the next call meets the same length and fails again.
Result<std::optional<std::vector<std::uint8_t>>, std::string> FrameSplitter::next() {
  const std::size_t have = buffer_.size() - start_;
  if (have < 4) return std::optional<std::vector<std::uint8_t>>();
  const std::uint8_t* p = buffer_.data() + start_;
  const std::uint32_t length = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                               std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  // Checked before waiting for the rest, so a bad length is reported as soon as its four bytes are
  // in.
  if (length < 4 || length % 4 != 0 || length > kMaxFrame) {
    return fail(fmt::format("bad frame length {}", length));
  }
  if (have < 4 + std::size_t(length)) return std::optional<std::vector<std::uint8_t>>();
  // A copy, so the frame stays valid when a later feed moves the buffer. A length of 4 gives an
  // 8-byte frame, and start_ advances by 8.
  std::vector<std::uint8_t> frame(p, p + 4 + length);
  start_ += 4 + length;
  return std::optional<std::vector<std::uint8_t>>(std::move(frame));
}

std::string dump_frame(const DecodedFrame& f) {
  switch (static_cast<FrameKind>(f.kind)) {
    case FrameKind::Hello:
      return fmt::format(
          "{{\"kind\":\"hello\",\"version\":{},\"store\":{},\"application_id\":{},"
          "\"recording_id\":{},\"name\":{},\"start_time_ns\":\"{}\"}}",
          f.version, static_cast<int>(f.hello.kind), json_text(f.hello.application_id),
          json_text(f.hello.recording_id), json_text(f.hello.name), f.hello.start_time_ns);
    case FrameKind::Batch:
      return fmt::format("{{\"kind\":\"batch\",\"rows\":[{}]}}", dump_rows(f.rows));
    case FrameKind::Layout: {
      std::string ms;
      for (std::size_t i = 0; i < f.layout.size(); ++i) {
        const auto& m = f.layout[i];
        if (i) ms += ',';
        ms += fmt::format(
            "{{\"kind\":{},\"store_id\":{},\"make_active\":{},\"make_default\":{},\"rows\":[{}]}}",
            static_cast<int>(m.kind), json_text(m.store_id), m.make_active ? "true" : "false",
            m.make_default ? "true" : "false", dump_rows(m.rows));
      }
      return fmt::format("{{\"kind\":\"layout\",\"messages\":[{}]}}", ms);
    }
    case FrameKind::ReplayEnd:
      return fmt::format("{{\"kind\":\"replay_end\",\"rows\":{}}}", f.count);
    case FrameKind::Dropped:
      return fmt::format("{{\"kind\":\"dropped\",\"rows\":{}}}", f.count);
    case FrameKind::Heartbeat:
      return "{\"kind\":\"heartbeat\"}";
    case FrameKind::Status: {
      std::string ss;
      for (const auto& st : f.status.streams) {
        if (!ss.empty()) ss += ',';
        ss += fmt::format("{{\"name\":{},\"state\":{},\"detail\":{}}}", json_text(st.name),
                          static_cast<int>(st.state), json_text(st.detail));
      }
      return fmt::format("{{\"kind\":\"status\",\"streams\":[{}]}}", ss);
    }
  }
  // Reached for codes without a case above, which decode_frame returns without an error.
  return fmt::format("{{\"kind\":\"unknown\",\"code\":{}}}", f.kind);
}

}  // namespace ovix::test::viz
