/*
 * Turns records into length-prefixed byte strings and back. Going out, encode_record visits the
 * variant with an Encoder, which writes a tag byte and then the fields into a Writer. Coming in,
 * decode_record_length checks the header, and decode_record or decode_record_into reads the body
 * through a Reader. Integers are little-endian, and strings carry a 32-bit length in front. Each
 * Encoder overload and its case in decode_body must name the same fields in the same order, so
 * they have to change together.
 */
#include "zenoh/record.hpp"

#include <cstring>

#include "base/text/utf8.hpp"
#include "zenoh/key_expr.hpp"

namespace ovix::zenoh {
namespace {

// These numbers travel as the first byte of a body, running from 1 for Hello to 9 for Final, so a
// put starts with 5. Putting a new tag in the middle would renumber those after it and break peers
// that use the old values.
enum class Tag : std::uint8_t {
  Hello = 1,
  Snapshot,
  Declare,
  Undeclare,
  Put,
  Query,
  Reply,
  ErrorReply,
  Final,
};

// Smallest encoded declaration: kind, id, empty key length.
constexpr std::size_t kMinDeclarationBytes = 1 + 8 + 4;

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Serves payloads as well as text: with the length in front, zero bytes and bytes that aren't
  // UTF-8 pass through unchanged.
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void declaration(const Declaration& d) {
    u8(static_cast<std::uint8_t>(d.kind));
    u64(d.id);
    text(d.key);
  }
  std::string finish() {
    std::string framed;
    // The length counts the body and not itself: a put of "a/b" and "xy" has 1 + 4 + 3 + 4 + 2 =
    // 14 body bytes, and 18 once framed.
    const auto n = static_cast<std::uint32_t>(out_.size());
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>(n >> (8 * i)));
    framed += out_;
    return framed;
  }

 private:
  std::string out_;
};

// A cursor over bytes it doesn't own, which must outlive it. `pos_` never passes the end, so
// `in_.size() - pos_` can't wrap, and each read compares against that difference before touching a
// byte.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool u8(std::uint8_t& v) {
    if (in_.size() - pos_ < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (in_.size() - pos_ < 4) return false;
    v = 0;
    // Widening before the shift keeps the arithmetic unsigned; a bare byte would promote to int,
    // where a shift by 24 can reach the sign bit.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in_[pos_ + i]} << (8 * i);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (in_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return true;
  }
  bool bytes(std::string& s) {
    std::uint32_t n = 0;
    // The length is read first since that moves `pos_`; it's then held against what is left,
    // before any storage is taken. A length of 0xffffffff with one byte left fails here.
    if (!u32(n) || n > in_.size() - pos_) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// The range mirrors DeclarationKind; a kind added there is refused until the upper bound here
// grows with it.
bool valid_kind(std::uint8_t k) { return k >= 1 && k <= 4; }

Result<void, RecordError> read_text(Reader& r, std::string& s) {
  if (!r.bytes(s)) return fail(RecordError::Truncated);
  if (!base::is_valid_utf8(s)) return fail(RecordError::InvalidText);
  return {};
}

// Bytes that aren't UTF-8 come out as InvalidKey here, not InvalidText, since the key check is the
// one that judges them.
Result<void, RecordError> read_key(Reader& r, std::string& key) {
  if (!r.bytes(key)) return fail(RecordError::Truncated);
  if (!validate_key_expr(key)) return fail(RecordError::InvalidKey);
  return {};
}

Result<void, RecordError> read_declaration(Reader& r, Declaration& d) {
  std::uint8_t kind = 0;
  if (!r.u8(kind) || !r.u64(d.id)) return fail(RecordError::Truncated);
  if (!valid_kind(kind)) return fail(RecordError::UnknownKind);
  d.kind = static_cast<DeclarationKind>(kind);
  return read_key(r, d.key);
}

// Fills `p` in place, so strings that already have room are reused. decode_body and
// decode_record_into both come through here and thus accept the same puts.
Result<void, RecordError> read_put(Reader& r, Put& p) {
  if (auto key = read_key(r, p.key); !key) return key;
  if (!r.bytes(p.payload)) return fail(RecordError::Truncated);
  return {};
}

// Leaves the calling function on error, rewrapping the error because that function returns a
// different Result type. The do-while makes it one statement, which lets it stand as the body of a
// for loop.
#define OVIX_TRY(expr)                                  \
  do {                                                  \
    if (auto r_ = (expr); !r_) return fail(r_.error()); \
  } while (0)

Result<Record, RecordError> decode_body(Reader& r) {
  std::uint8_t tag = 0;
  if (!r.u8(tag)) return fail(RecordError::Truncated);
  switch (static_cast<Tag>(tag)) {
    case Tag::Hello: {
      Hello h;
      OVIX_TRY(read_text(r, h.session_id));
      OVIX_TRY(read_text(r, h.version));
      return h;
    }
    case Tag::Snapshot: {
      std::uint32_t count = 0;
      if (!r.u32(count)) return fail(RecordError::Truncated);
      // Dividing avoids an overflowing product, and the test must precede the resize. With 30
      // bytes left, 30 / 13 allows two declarations; a count of three fails before memory is
      // taken.
      if (count > r.remaining() / kMinDeclarationBytes) return fail(RecordError::Truncated);
      Snapshot s;
      s.declarations.resize(count);
      for (Declaration& d : s.declarations) OVIX_TRY(read_declaration(r, d));
      return s;
    }
    case Tag::Declare: {
      Declare d;
      OVIX_TRY(read_declaration(r, d.declaration));
      return d;
    }
    case Tag::Undeclare: {
      Undeclare u;
      std::uint8_t kind = 0;
      if (!r.u8(kind) || !r.u64(u.id)) return fail(RecordError::Truncated);
      if (!valid_kind(kind)) return fail(RecordError::UnknownKind);
      u.kind = static_cast<DeclarationKind>(kind);
      return u;
    }
    case Tag::Put: {
      Put p;
      OVIX_TRY(read_put(r, p));
      return p;
    }
    case Tag::Query: {
      Query q;
      if (!r.u64(q.query_id)) return fail(RecordError::Truncated);
      OVIX_TRY(read_key(r, q.key));
      OVIX_TRY(read_text(r, q.parameters));
      // The flag tells an absent payload (0) from an empty one (1 and a zero length).
      std::uint8_t has_payload = 0;
      if (!r.u8(has_payload)) return fail(RecordError::Truncated);
      if (has_payload > 1) return fail(RecordError::UnknownKind);
      if (has_payload == 1) {
        std::string p;
        if (!r.bytes(p)) return fail(RecordError::Truncated);
        q.payload = std::move(p);
      }
      return q;
    }
    case Tag::Reply: {
      Reply p;
      if (!r.u64(p.query_id)) return fail(RecordError::Truncated);
      OVIX_TRY(read_key(r, p.key));
      if (!r.bytes(p.payload)) return fail(RecordError::Truncated);
      return p;
    }
    case Tag::ErrorReply: {
      ErrorReply e;
      if (!r.u64(e.query_id)) return fail(RecordError::Truncated);
      if (!r.bytes(e.payload)) return fail(RecordError::Truncated);
      return e;
    }
    case Tag::Final: {
      Final f;
      if (!r.u64(f.query_id)) return fail(RecordError::Truncated);
      return f;
    }
  }
  return fail(RecordError::UnknownKind);
}

#undef OVIX_TRY

// std::visit needs an overload for each alternative of Record, so a new record type fails to
// compile until it's given one here.
struct Encoder {
  Writer& w;
  void operator()(const Hello& h) {
    w.u8(static_cast<std::uint8_t>(Tag::Hello));
    w.text(h.session_id);
    w.text(h.version);
  }
  void operator()(const Snapshot& s) {
    w.u8(static_cast<std::uint8_t>(Tag::Snapshot));
    w.u32(static_cast<std::uint32_t>(s.declarations.size()));
    for (const Declaration& d : s.declarations) w.declaration(d);
  }
  void operator()(const Declare& d) {
    w.u8(static_cast<std::uint8_t>(Tag::Declare));
    w.declaration(d.declaration);
  }
  void operator()(const Undeclare& u) {
    w.u8(static_cast<std::uint8_t>(Tag::Undeclare));
    w.u8(static_cast<std::uint8_t>(u.kind));
    w.u64(u.id);
  }
  void operator()(const Put& p) {
    w.u8(static_cast<std::uint8_t>(Tag::Put));
    w.text(p.key);
    w.text(p.payload);
  }
  void operator()(const Query& q) {
    w.u8(static_cast<std::uint8_t>(Tag::Query));
    w.u64(q.query_id);
    w.text(q.key);
    w.text(q.parameters);
    w.u8(q.payload ? 1 : 0);
    if (q.payload) w.text(*q.payload);
  }
  void operator()(const Reply& p) {
    w.u8(static_cast<std::uint8_t>(Tag::Reply));
    w.u64(p.query_id);
    w.text(p.key);
    w.text(p.payload);
  }
  void operator()(const ErrorReply& e) {
    w.u8(static_cast<std::uint8_t>(Tag::ErrorReply));
    w.u64(e.query_id);
    w.text(e.payload);
  }
  void operator()(const Final& f) {
    w.u8(static_cast<std::uint8_t>(Tag::Final));
    w.u64(f.query_id);
  }
};

}  // namespace

std::string_view to_string(RecordError error) {
  switch (error) {
    case RecordError::Truncated:
      return "record truncated";
    case RecordError::TooLong:
      return "record longer than the limit";
    case RecordError::UnknownKind:
      return "unknown record kind";
    case RecordError::InvalidKey:
      return "invalid key expression in record";
    case RecordError::InvalidText:
      return "invalid UTF-8 text in record";
    case RecordError::TrailingBytes:
      return "bytes after the end of the record";
  }
  return "invalid record";
}

std::string encode_record(const Record& record) {
  Writer w;
  std::visit(Encoder{w}, record);
  return w.finish();
}

Result<std::uint32_t, RecordError> decode_record_length(std::span<const std::uint8_t> header) {
  if (header.size() < kRecordHeaderBytes) return fail(RecordError::Truncated);
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kRecordHeaderBytes; ++i) n |= std::uint32_t{header[i]} << (8 * i);
  if (n > kMaxRecordBytes) return fail(RecordError::TooLong);
  // A body holds at least its tag, so zero can't be the length of a record.
  if (n == 0) return fail(RecordError::Truncated);
  return n;
}

Result<Record, RecordError> decode_record(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxRecordBytes) return fail(RecordError::TooLong);
  Reader r(body);
  auto record = decode_body(r);
  // An error from the body wins; leftover bytes are reported when the fields themselves were good.
  if (record && r.remaining() != 0) return fail(RecordError::TrailingBytes);
  return record;
}

Result<void, RecordError> decode_record_into(std::span<const std::uint8_t> body, Record& out) {
  // Anything but a put takes the ordinary path and replaces `out` whole. An empty body goes that
  // way too, and the test for it must come first because front() needs at least one byte.
  if (body.empty() || body.front() != static_cast<std::uint8_t>(Tag::Put)) {
    auto record = decode_record(body);
    if (!record) return fail(record.error());
    out = std::move(*record);
    return {};
  }
  if (body.size() > kMaxRecordBytes) return fail(RecordError::TooLong);
  Put* put = std::get_if<Put>(&out);
  // When `out` holds another kind there are no strings to reuse, so it becomes an empty Put.
  if (put == nullptr) put = &out.emplace<Put>();
  Reader r(body.subspan(1));
  if (auto read = read_put(r, *put); !read) return read;
  if (r.remaining() != 0) return fail(RecordError::TrailingBytes);
  return {};
}

}  // namespace ovix::zenoh
