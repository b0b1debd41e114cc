// The snapshot reader's choices between its two callers (where a status meets a foreign echo,
// how much of a window an OK reply may carry, when a missing head is unsupported) and what it
// owes every sink (a restart from the first byte, a sink failure ending the read).

#include "sdk/device_log/snapshot_read.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

void append_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes echo_reply(std::uint8_t status, const ChunkWindow& w, ByteView data = {}) {
  Bytes out = {status};
  append_le(out, w.sid, 4);
  append_le(out, w.offset, 4);
  append_le(out, w.length, 2);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A device serving `snapshot` as snapshot 7 in raw replies; `script` may answer an exchange
// (counted from 0 over the whole read) in its place.
struct SnapshotDevice {
  Bytes snapshot;
  std::function<std::optional<Bytes>(const ChunkWindow& asked, int exchange)> script;
  std::optional<SdkError> head_error;
  std::vector<ChunkWindow> requests;
  int heads = 0;

  SnapshotAccess access() {
    SnapshotAccess a;
    a.get = [this](std::string_view path) -> Result<Bytes, SdkError> {
      if (path == "head") {
        ++heads;
        if (head_error) return fail(*head_error);
        Bytes head;
        append_le(head, 7, 4);
        append_le(head, snapshot.size(), 4);
        head.resize(20, 0);
        return head;
      }
      const ChunkWindow& asked = requests.back();
      const int exchange = static_cast<int>(requests.size()) - 1;
      if (script) {
        if (auto reply = script(asked, exchange)) return *reply;
      }
      return echo_reply(1, asked, ByteView(snapshot).subspan(asked.offset, asked.length));
    };
    a.set = [this](std::string_view, std::span<const std::uint8_t> p) -> Result<void, SdkError> {
      EXPECT_EQ(p.size(), 10u);
      requests.push_back(ChunkWindow{static_cast<std::uint32_t>(p[0] | p[1] << 8),
                                     static_cast<std::uint32_t>(p[4] | p[5] << 8),
                                     static_cast<std::uint16_t>(p[8] | p[9] << 8)});
      return {};
    };
    return a;
  }
};

// Gathers the bytes as the ring export does; names the hooks called.
struct GatheredSnapshot final : SnapshotSink {
  Bytes bytes;
  int starts = 0;
  std::vector<std::string> hooks;
  std::optional<SnapshotError> refuse;  ///< every data() fails with it

  Result<void, SnapshotError> start(const SnapshotHead& head) override {
    ++starts;
    bytes.clear();
    bytes.reserve(head.readable);
    return {};
  }
  Result<void, SnapshotError> data(ByteView b) override {
    if (refuse) return fail(*refuse);
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  void partial_record(std::uint32_t n) override { hooks.push_back("partial " + std::to_string(n)); }
  void foreign_resend(const ChunkWindow&, const ChunkWindow&, int r, int max) override {
    hooks.push_back("resend " + std::to_string(r) + "/" + std::to_string(max));
  }
  void bad_length(const ChunkWindow&, std::size_t got, std::uint32_t) override {
    hooks.push_back("bad length " + std::to_string(got));
  }
  void restarting(std::uint32_t r, std::uint32_t) override {
    hooks.push_back("restart " + std::to_string(r));
  }
};

Bytes counting_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

SnapshotProtocol test_protocol(bool echo_before_status, bool exact_windows) {
  SnapshotProtocol p;
  p.head_path = "head";
  p.request_path = "chunk_req";
  p.chunk_path = "chunk";
  p.window = 100;
  p.echo_before_status = echo_before_status;
  p.exact_windows = exact_windows;
  p.busy_text = "busy";
  return p;
}

struct ReadOutcome {
  std::optional<SnapshotError::Kind> error;  ///< none: the whole snapshot was read
  std::vector<ChunkWindow> requests;
  int heads = 1;
  std::vector<std::string> hooks;
};

void expect_read(const char* name, SnapshotDevice device, const SnapshotProtocol& p,
                 const ReadOutcome& want) {
  SCOPED_TRACE(name);
  GatheredSnapshot sink;
  SnapshotCounters counters;
  const auto read = read_snapshot(device.access(), p, sink, counters);
  if (want.error) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *want.error) << read.error().message();
  } else {
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(sink.bytes, device.snapshot);  // each byte once, in order, also after a restart
  }
  EXPECT_EQ(device.requests, want.requests);
  EXPECT_EQ(device.heads, want.heads);
  EXPECT_EQ(sink.starts, want.heads);
  EXPECT_EQ(sink.hooks, want.hooks);
  EXPECT_EQ(counters.round_trips, want.requests.size());
}

TEST(SnapshotRead, AStatusWithAForeignEchoIsResentOrTakenAsTheCallerSays) {
  using Kind = SnapshotError::Kind;
  const ChunkWindow first{7, 0, 100};
  const ChunkWindow second{7, 100, 50};
  const ChunkWindow foreign{7, 40, 100};
  const auto with_status = [&](std::uint8_t status) {
    SnapshotDevice d;
    d.snapshot = counting_bytes(150);
    d.script = [&, status](const ChunkWindow&, int exchange) -> std::optional<Bytes> {
      if (exchange == 0) return echo_reply(status, foreign);
      return std::nullopt;
    };
    return d;
  };
  // Echo first (the ring): the reply answered someone else, so its status is not ours.
  expect_read("0xFE, echo first", with_status(0xFE), test_protocol(true, true),
              {std::nullopt, {first, first, second}, 1, {"resend 1/5"}});
  expect_read("0xFD, echo first", with_status(0xFD), test_protocol(true, true),
              {std::nullopt, {first, first, second}, 1, {"resend 1/5"}});
  // Status first (the flash log): the status holds whatever the echo says.
  expect_read("0xFE, status first", with_status(0xFE), test_protocol(false, false),
              {std::nullopt, {first, first, second}, 2, {"restart 1"}});
  expect_read("0xFD, status first", with_status(0xFD), test_protocol(false, false),
              {Kind::OffsetOutOfRange, {first}, 1, {}});
}

TEST(SnapshotRead, AnOkReplyCarriesTheWholeWindowOrAtMostIt) {
  using Kind = SnapshotError::Kind;
  const auto answering = [](std::size_t size) {
    SnapshotDevice d;
    d.snapshot = counting_bytes(150);
    d.script = [snapshot = d.snapshot, size](const ChunkWindow& asked,
                                             int exchange) -> std::optional<Bytes> {
      if (exchange != 0) return std::nullopt;
      return echo_reply(1, asked, ByteView(snapshot).subspan(asked.offset, size));
    };
    return d;
  };
  // Fewer bytes than asked: the next window starts after them, or the reply is refused.
  expect_read("short, lenient", answering(60), test_protocol(false, false),
              {std::nullopt, {{7, 0, 100}, {7, 60, 90}}, 1, {}});
  expect_read("short, exact", answering(60), test_protocol(true, true),
              {Kind::Malformed, {{7, 0, 100}}, 1, {"bad length 60"}});
  // More than asked is refused in both.
  expect_read("long, lenient", answering(101), test_protocol(false, false),
              {Kind::Malformed, {{7, 0, 100}}, 1, {"bad length 101"}});
  expect_read("long, exact", answering(101), test_protocol(true, true),
              {Kind::Malformed, {{7, 0, 100}}, 1, {"bad length 101"}});
}

TEST(SnapshotRead, AnInvalidationLaterInTheSnapshotStartsAgainFromTheFirstByte) {
  SnapshotDevice d;
  d.snapshot = counting_bytes(250);
  d.script = [](const ChunkWindow&, int exchange) -> std::optional<Bytes> {
    if (exchange == 2) return Bytes{0xFE};  // the third window of the first pass
    return std::nullopt;
  };
  const ChunkWindow a{7, 0, 100}, b{7, 100, 100}, c{7, 200, 50};
  expect_read("third window invalidated", d, test_protocol(false, false),
              {std::nullopt, {a, b, c, a, b, c}, 2, {"restart 1"}});
}

TEST(SnapshotRead, WholeRecordsOnlyAndASinkFailureEndsTheRead) {
  using Kind = SnapshotError::Kind;
  SnapshotDevice partial;
  partial.snapshot = counting_bytes(70);
  SnapshotProtocol records = test_protocol(true, true);
  records.record_size = 34;
  GatheredSnapshot sink;
  SnapshotCounters counters;
  ASSERT_TRUE(read_snapshot(partial.access(), records, sink, counters));
  EXPECT_EQ(sink.bytes, Bytes(partial.snapshot.begin(), partial.snapshot.begin() + 68));
  EXPECT_EQ(sink.hooks, std::vector<std::string>{"partial 70"});
  EXPECT_EQ(counters.byte_count, 70u);

  SnapshotDevice d;
  d.snapshot = counting_bytes(250);
  GatheredSnapshot refusing;
  refusing.refuse = SnapshotError{Kind::Io, std::nullopt, "disk full"};
  const auto read = read_snapshot(d.access(), test_protocol(false, false), refusing, counters);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "io: disk full");
  EXPECT_EQ(d.requests.size(), 1u);  // nothing more is asked once the bytes cannot be kept
}

TEST(SnapshotRead, AMissingHeadIsUnsupportedOnlyWhereTheHeadMayBeMissing) {
  using Kind = SnapshotError::Kind;
  struct Case {
    const char* name;
    std::optional<bool> offered;  ///< none: the protocol does not ask
    std::optional<SdkError> head_error;
    Kind kind;
    int heads;
  };
  const Case cases[] = {
      {"not offered", false, std::nullopt, Kind::Unsupported, 0},
      {"offered, then not found", true, SdkError::path_not_found("head"), Kind::Unsupported, 1},
      {"offered, then timed out", true, SdkError::operation_timeout(), Kind::Sdk, 1},
      {"never asked, not found", std::nullopt, SdkError::path_not_found("head"), Kind::Sdk, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotDevice d;
    d.head_error = c.head_error;
    SnapshotProtocol p = test_protocol(false, false);
    if (c.offered) p.head_offered = [&c] { return *c.offered; };
    GatheredSnapshot sink;
    SnapshotCounters counters;
    const auto read = read_snapshot(d.access(), p, sink, counters);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(d.heads, c.heads);
    EXPECT_EQ(sink.starts, 0);
  }
}

}  // namespace
}  // namespace ovix::sdk
