/*
 * Encodes rows, layouts and status messages into length-prefixed frames for the live stream. Each
 * encoder passes a payload lambda to frame(), which writes the eight-byte head, runs the lambda on
 * a Writer, pads the result and then patches in the length. All alignment is relative to the
 * Writer's own byte count, which matches the offset in the frame because each frame starts from an
 * empty buffer. row_size runs the same write_row on a Writer without a buffer, so measuring and
 * writing share one description of the layout.
 */
#include "viz/wire.hpp"

#include <cstring>
#include <string_view>

namespace ovix::viz::wire {
namespace {

// Writes into `out` (or only counts, when `out` is null).
class Writer {
 public:
  explicit Writer(Bytes* out) : out_(out) {}
  std::size_t size() const { return size_; }
  bool counting() const { return out_ == nullptr; }

  // Adds nothing when already aligned. At size 13, padding to 8 finds a remainder of 5 and adds 3
  // zeros, giving 16.
  void pad_to(std::size_t alignment) {
    const std::size_t rem = size_ % alignment;
    if (rem != 0) zeros(alignment - rem);
  }
  void zeros(std::size_t n) {
    if (out_) out_->insert(out_->end(), n, 0);
    size_ += n;
  }
  // The count advances even without a buffer, which is what makes measuring work. An empty array
  // may have a null data pointer, so nothing is inserted when n is 0.
  void raw(const void* p, std::size_t n) {
    if (out_ && n != 0) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      out_->insert(out_->end(), b, b + n);
    }
    size_ += n;
  }
  void u8(std::uint8_t v) { raw(&v, 1); }
  void u32(std::uint32_t v) {
    pad_to(4);
    le(v);
  }
  void i64(std::int64_t v) {
    pad_to(8);
    le(static_cast<std::uint64_t>(v));
  }
  void u64(std::uint64_t v) {
    pad_to(8);
    le(v);
  }
  // The length counts bytes, without the padding. "abc" written at offset 8 puts its length at 8,
  // its bytes at 12 to 14 and one zero at 15, so the next field starts at 16.
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
    pad_to(4);
  }

 private:
  template <class T>
  void le(T v) {
    // Shifting the bytes out gives little-endian order whatever the host's own order is.
    std::uint8_t b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    raw(b, sizeof(T));
  }
  Bytes* out_;
  std::size_t size_ = 0;
};

void write_component(Writer& w, const Component& c) {
  w.str(c.name);
  w.u8(static_cast<std::uint8_t>(c.type));
  w.zeros(3);
  w.u32(c.width);
  w.u32(static_cast<std::uint32_t>(c.count()));
  // Texts have no fixed element size, so each one goes out as its own length-prefixed string and
  // the 8-byte alignment below is not needed.
  if (c.type == ScalarType::Text) {
    for (const auto& t : c.texts) w.str(t);
    return;
  }
  w.pad_to(8);  // f64 and i64 arrays are viewed in place; all arrays start 8-aligned
  w.raw(c.data.data(), c.data.size());
  w.pad_to(4);
}

// Writes `row` without the components whose indices `left_out` lists (increasing).
void write_row(Writer& w, const Row& row, std::span<const std::uint32_t> left_out = {}) {
  // Starting and ending on a multiple of 8 makes the padding inside a row independent of where the
  // row lands. That is why row_size can measure it alone from offset 0 and the sizes can simply be
  // added up.
  w.pad_to(8);
  w.str(row.path);
  w.u8(row.is_static ? 1 : 0);
  w.zeros(3);
  w.u32(static_cast<std::uint32_t>(row.times.size()));
  for (const auto& t : row.times) {
    w.str(t.timeline);
    w.u8(static_cast<std::uint8_t>(t.kind));
    w.zeros(3);
    w.i64(t.value);
  }
  const DeferredComponents* deferred = row.deferred.get();
  // The count precedes the components, so it is worked out rather than tallied. It holds only if
  // left_out has distinct, increasing, in-range indices: with 3 components, 2 deferred ones and
  // left_out {1, 3}, it is 3, and indices 0, 2 and 4 are written.
  w.u32(static_cast<std::uint32_t>(row.components.size() +
                                   (deferred ? deferred->shape().size() : 0) - left_out.size()));
  // The index runs on from the plain components into the deferred ones, so both loops below must
  // share it and keep this order.
  std::uint32_t index = 0;
  auto skip = left_out.begin();
  const auto write = [&](const Component& c) {
    if (skip != left_out.end() && *skip == index) {
      ++skip;
    } else {
      write_component(w, c);
    }
    ++index;
  };
  for (const auto& c : row.components) write(c);
  if (deferred) {
    // Counting needs only the shape; writing computes the values (once per row).
    for (const auto& c : w.counting() ? deferred->shape() : deferred->components()) write(c);
  }
  w.pad_to(8);
}

// A frame's head: its length (0 here) and kind.
void write_frame_head(Writer& w, FrameKind kind) {
  w.u32(0);
  w.u8(static_cast<std::uint8_t>(kind));
  w.zeros(3);
}

// The body starts at offset 8 and may only append, since the first four bytes are overwritten
// afterwards.
template <class Body>
Bytes frame(FrameKind kind, Body&& body) {
  Bytes out;
  Writer w(&out);
  write_frame_head(w, kind);  // the length is patched below
  body(w);
  w.pad_to(8);
  // The length leaves out its own four bytes: a replay-end frame has an 8-byte head and an 8-byte
  // count, so it is 16 bytes long and stores 12.
  const auto length = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return out;
}

// Writes `rows`, row i without the components `left_out[i]` lists (none past its end).
void write_rows(Writer& w, std::span<const Row* const> rows,
                std::span<const std::vector<std::uint32_t>> left_out = {}) {
  w.u32(static_cast<std::uint32_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    write_row(w, *rows[i],
              i < left_out.size() ? std::span<const std::uint32_t>(left_out[i])
                                  : std::span<const std::uint32_t>());
  }
}

}  // namespace

std::size_t row_size(const Row& row) {
  Writer w(nullptr);
  write_row(w, row);
  return w.size();
}

// Head and row count take 12 bytes, padded to 16, so an empty batch is 16 bytes. Rows end on a
// multiple of 8, so the frame's closing padding adds nothing to them.
std::size_t batch_size(std::size_t rows_bytes) {
  Writer w(nullptr);
  write_frame_head(w, FrameKind::Batch);
  w.u32(0);     // row count
  w.pad_to(8);  // where the first row starts
  return w.size() + rows_bytes;
}

Bytes encode_hello(const RecordingInfo& info) {
  return frame(FrameKind::Hello, [&](Writer& w) {
    w.u32(kProtocolVersion);
    w.u8(static_cast<std::uint8_t>(info.kind));
    w.zeros(3);
    w.str(info.application_id);
    w.str(info.recording_id);
    w.str(info.name);
    w.i64(info.start_time_ns);
  });
}

Bytes encode_batch(std::span<const Row* const> rows) {
  return frame(FrameKind::Batch, [&](Writer& w) { write_rows(w, rows); });
}

Bytes encode_batch(std::span<const Row* const> rows,
                   std::span<const std::vector<std::uint32_t>> left_out) {
  return frame(FrameKind::Batch, [&](Writer& w) { write_rows(w, rows, left_out); });
}

Bytes encode_batch(const std::vector<Row>& rows) {
  std::vector<const Row*> ptrs;
  ptrs.reserve(rows.size());
  for (const auto& r : rows) ptrs.push_back(&r);
  return encode_batch(std::span<const Row* const>(ptrs));
}

Bytes encode_layout(const std::vector<LayoutMessage>& messages) {
  return frame(FrameKind::Layout, [&](Writer& w) {
    w.u32(static_cast<std::uint32_t>(messages.size()));
    for (const auto& m : messages) {
      w.u8(static_cast<std::uint8_t>(m.kind));
      w.u8(m.make_active ? 1 : 0);
      w.u8(m.make_default ? 1 : 0);
      w.zeros(1);
      w.str(m.store_id);
      // A message without rows still gets a row count of 0, so every message has the same fields.
      std::vector<const Row*> ptrs;
      for (const auto& r : m.rows) ptrs.push_back(&r);
      write_rows(w, ptrs);
    }
  });
}

Bytes encode_replay_end(std::uint64_t rows_replayed) {
  return frame(FrameKind::ReplayEnd, [&](Writer& w) { w.u64(rows_replayed); });
}

Bytes encode_dropped(std::uint64_t rows_dropped) {
  return frame(FrameKind::Dropped, [&](Writer& w) { w.u64(rows_dropped); });
}

Bytes encode_heartbeat() {
  return frame(FrameKind::Heartbeat, [](Writer&) {});
}

Bytes encode_status(const DataStatus& status) {
  return frame(FrameKind::Status, [&](Writer& w) {
    w.u32(static_cast<std::uint32_t>(status.streams.size()));
    for (const auto& s : status.streams) {
      w.str(s.name);
      w.u8(static_cast<std::uint8_t>(s.state));
      w.zeros(3);
      w.str(s.detail);
    }
  });
}

}  // namespace ovix::viz::wire
