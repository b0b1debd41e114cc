#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ovix::zenoh {

/// Largest record body a peer may announce; a longer one drops the peer before anything is
/// reserved for it.
inline constexpr std::uint32_t kMaxRecordBytes = 16u << 20;
/// Bytes of the little-endian length that precedes every record body.
inline constexpr std::size_t kRecordHeaderBytes = 4;

/// What a declaration makes known to the peers.
enum class DeclarationKind : std::uint8_t {
  Subscriber = 1,
  Queryable = 2,
  Token = 3,
  LivelinessSubscriber = 4,
};

/// One declaration of a session: its kind, the session-wide id and its key expression.
struct Declaration {
  DeclarationKind kind = DeclarationKind::Subscriber;
  std::uint64_t id = 0;
  std::string key;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

/// First record each side sends: who it is.
struct Hello {
  std::string session_id;
  std::string version;
  friend bool operator==(const Hello&, const Hello&) = default;
};
/// Second record each side sends: every declaration it holds at that moment.
struct Snapshot {
  std::vector<Declaration> declarations;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Declare {
  Declaration declaration;
  friend bool operator==(const Declare&, const Declare&) = default;
};
struct Undeclare {
  DeclarationKind kind = DeclarationKind::Subscriber;
  std::uint64_t id = 0;
  friend bool operator==(const Undeclare&, const Undeclare&) = default;
};
struct Put {
  std::string key;
  std::string payload;
  friend bool operator==(const Put&, const Put&) = default;
};
struct Query {
  std::uint64_t query_id = 0;
  std::string key;
  std::string parameters;
  std::optional<std::string> payload;
  friend bool operator==(const Query&, const Query&) = default;
};
struct Reply {
  std::uint64_t query_id = 0;
  std::string key;
  std::string payload;
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct ErrorReply {
  std::uint64_t query_id = 0;
  std::string payload;
  friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};
/// The answering side has sent every reply it will send to the query.
struct Final {
  std::uint64_t query_id = 0;
  friend bool operator==(const Final&, const Final&) = default;
};

using Record =
    std::variant<Hello, Snapshot, Declare, Undeclare, Put, Query, Reply, ErrorReply, Final>;

/// Why bytes from a peer are not a record; the peer is dropped.
enum class RecordError : std::uint8_t {
  Truncated,
  TooLong,
  UnknownKind,
  InvalidKey,
  InvalidText,
  TrailingBytes,
};

std::string_view to_string(RecordError error);

/// The record with its length header, ready to write.
std::string encode_record(const Record& record);

/// Reads the body length from the first kRecordHeaderBytes of `header`; fails with TooLong
/// when it exceeds kMaxRecordBytes and with Truncated for an empty body.
Result<std::uint32_t, RecordError> decode_record_length(std::span<const std::uint8_t> header);

/// Decodes one record body (without its header). Every length inside is checked against the
/// bytes that remain before anything is reserved; keys must be valid key expressions.
Result<Record, RecordError> decode_record(std::span<const std::uint8_t> body);

/// `decode_record` into `out`: a put decoded into a put keeps its strings' storage, so a link
/// that reads put after put into one record allocates nothing for them once they have room.
/// After a failure `out` holds part of a record.
Result<void, RecordError> decode_record_into(std::span<const std::uint8_t> body, Record& out);

}  // namespace ovix::zenoh
