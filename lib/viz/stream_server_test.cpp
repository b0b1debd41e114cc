#include "viz/stream_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "support/viz/raw_client.hpp"
#include "support/viz/stream_client.hpp"
#include "support/wait.hpp"
#include "viz/layout.hpp"
#include "viz/recording_stream.hpp"
#include "viz/wire.hpp"

namespace ovix::viz {
namespace {

using namespace std::chrono_literals;
using test::viz::DecodedFrame;
using test::viz::FrameSplitter;
using test::viz::header_of;
using test::viz::raw_exchange;
using test::viz::RawClient;
using test::viz::status_of;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Served {
  std::shared_ptr<StreamServer> server;
  std::uint16_t port = 0;
  std::string host;

  explicit Served(StreamServerOptions options = {}) {
    auto listener = http::Listener::bind("127.0.0.1");
    EXPECT_TRUE(listener) << listener.error().message;
    port = listener->port();
    host = listener->socket_address_text();
    if (options.token.empty()) options.token = kToken;
    auto started = StreamServer::start(std::move(*listener), options);
    EXPECT_TRUE(started);
    server = *started;
  }

  std::string request(std::string_view target, std::string_view extra = "",
                      std::string_view method = "GET") const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", method, target,
                       host, extra);
  }
};

std::unique_ptr<RecordingStream> stream_to(const std::shared_ptr<StreamServer>& server) {
  RecordingInfo info{"ovix_viz", "rec-7", "Ovix Glove ZG1E0001", 99, StoreKind::Recording};
  BatchingOptions b;
  b.flush_interval = 0ns;
  auto s = std::make_unique<RecordingStream>(info, b, server);
  s->disable_log_time();
  return s;
}

// Reads decoded frames from a streaming viewer connection until `stop` says so or time runs out.
class Viewer {
 public:
  Viewer(std::uint16_t port, const std::string& host, int receive_buffer = 0)
      : client_("127.0.0.1", port, receive_buffer) {
    client_.send(fmt::format("GET /proxy?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", kToken, host));
  }
  RawClient& raw() { return client_; }

  // Reads until `done(frames)` or the deadline; false on a stream error.
  template <class Done>
  bool read(Done done, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(frames_) && std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string bytes = client_.read_some(1, std::clamp(left, 1ms, 100ms));
      body_ += bytes;
      if (!parse()) return false;
    }
    return done(frames_);
  }
  const std::vector<DecodedFrame>& frames() const { return frames_; }
  std::string head() const { return head_; }

 private:
  // Undoes the chunked transfer coding, then splits frames.
  bool parse() {
    if (head_.empty()) {
      const auto end = body_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      head_ = body_.substr(0, end + 4);
      body_.erase(0, end + 4);
    }
    while (true) {
      const auto eol = body_.find("\r\n");
      if (eol == std::string::npos) return true;
      const std::size_t size = std::stoul(body_.substr(0, eol), nullptr, 16);
      if (body_.size() < eol + 2 + size + 2) return true;
      splitter_.feed(body_.data() + eol + 2, size);
      body_.erase(0, eol + 2 + size + 2);
      while (true) {
        auto frame = splitter_.next();
        if (!frame) return false;
        if (!*frame) break;
        auto decoded = test::viz::decode_frame(**frame);
        if (!decoded) return false;
        frames_.push_back(std::move(*decoded));
      }
    }
  }
  RawClient client_;
  std::string head_;
  std::string body_;
  FrameSplitter splitter_;
  std::vector<DecodedFrame> frames_;
};

// Whether the server counts a viewer within 3 s.
bool viewer_joined(Served& s) {
  return test::wait_until([&] { return s.server->stats().viewers > 0; }, 3s);
}

bool has_kind(const std::vector<DecodedFrame>& frames, wire::FrameKind kind) {
  for (const auto& f : frames) {
    if (f.kind == static_cast<std::uint8_t>(kind)) return true;
  }
  return false;
}

TEST(StreamServer, RefusesWithoutTheRightTokenOriginOrHost) {
  Served s;
  struct Case {
    std::string target;
    std::string extra;
    int status;
  };
  const std::string ok = fmt::format("/proxy?token={}", kToken);
  const Case cases[] = {
      {"/proxy", "", 403},
      {"/proxy?token=", "", 403},
      {"/proxy?token=0123456789abcdef0123456789abcdee", "", 403},
      {"/proxy?token=0123456789ABCDEF0123456789ABCDEF", "", 403},
      {ok, "Origin: http://evil.example:80\r\n", 403},
      {ok, "Origin: http://127.0.0.1:\r\n", 403},
      {ok, "Origin: http://127.0.0.1:80x\r\n", 403},
      {ok, "Origin: http://127.0.0.1:0\r\n", 403},
      {ok, "Origin: http://127.0.0.1:08080\r\n", 403},
      {ok, "Origin: http://127.0.0.1:65536\r\n", 403},
      {ok, "Origin: http://127.0.0.1:99999\r\n", 403},
      {ok, "Origin: https://127.0.0.1:8080\r\n", 403},
      {ok, "Origin: http://127.0.0.1:1\r\nOrigin: http://127.0.0.1:2\r\n", 403},
      {"/proxy/?token=x", "", 404},
      {"/", "", 404},
  };
  for (const auto& c : cases) {
    const auto response = raw_exchange("127.0.0.1", s.port, s.request(c.target, c.extra), 2000ms);
    EXPECT_EQ(status_of(response), c.status) << c.target << " " << c.extra;
  }
  const auto wrong_host =
      raw_exchange("127.0.0.1", s.port,
                   fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n",
                               ok, s.port));
  EXPECT_EQ(status_of(wrong_host), 403);
  const auto no_host =
      raw_exchange("127.0.0.1", s.port, fmt::format("GET {} HTTP/1.0\r\n\r\n", ok));
  EXPECT_EQ(status_of(no_host), 403);
  EXPECT_EQ(status_of(raw_exchange("127.0.0.1", s.port, s.request(ok, "", "POST"))), 405);
  EXPECT_EQ(status_of(raw_exchange("127.0.0.1", s.port, s.request(ok, "", "FOO"))), 405);
}

TEST(StreamServer, StreamsChunkedWithTheCheckedOriginAllowed) {
  Served s;
  // The lowest port, one in between and the highest are origins a page can have.
  for (const std::string origin :
       {"http://127.0.0.1:1", "http://127.0.0.1:43210", "http://127.0.0.1:65535"}) {
    RawClient c("127.0.0.1", s.port);
    c.send(
        s.request(fmt::format("/proxy?token={}", kToken), fmt::format("Origin: {}\r\n", origin)));
    const auto head = c.read_until("\r\n\r\n", 2000ms);
    EXPECT_EQ(status_of(head), 200) << origin;
    EXPECT_EQ(header_of(head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(header_of(head, "Cache-Control"), "no-store");
    EXPECT_EQ(header_of(head, "Access-Control-Allow-Origin"), origin);
  }
}

TEST(StreamServer, NonHttpBytesAndOversizedHeadsCloseTheConnection) {
  Served s;
  {
    RawClient c("127.0.0.1", s.port);
    c.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    EXPECT_TRUE(c.closed_by_peer(2000ms));
    EXPECT_EQ(c.read_all(10ms), "");
  }
  {
    RawClient c("127.0.0.1", s.port);
    c.send("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'));
    EXPECT_TRUE(c.closed_by_peer(2000ms));
  }
}

TEST(StreamServer, SlowHeadersAreCutOffAtTheHeaderTimeOut) {
  StreamServerOptions o;
  o.header_timeout = 200ms;
  Served s(o);
  RawClient c("127.0.0.1", s.port);
  c.send("GET /proxy HTTP/1.1\r\nHost: ");
  EXPECT_TRUE(c.closed_by_peer(3000ms));
}

// (Over 100 lines: one join during a long stream, its replay and live rows checked in the
// order the viewer gets them.)
TEST(StreamServer, AJoiningViewerGetsStaticLayoutHistoryThenLiveRowsNoneTwiceOrLost) {
  StreamServerOptions o;
  o.history_budget = 256 * 1024;
  Served s(o);
  auto stream = stream_to(s.server);
  ASSERT_TRUE(stream->log_static_archetypes("world", ViewCoordinates{"RFU"}));
  ASSERT_TRUE(stream->log_static_archetypes("world/waist", Transform3D{{0, 0, 0.1f}}));
  LayoutStream layout("ovix_viz", "layout-1");
  LayoutTree tree;
  tree.root.children.push_back(
      LayoutNode{LayoutView{ViewClass::Spatial3D, "Ovix Glove", "world"}, {}});
  ASSERT_TRUE(send_layout_tree(layout, tree, true, true));
  ASSERT_TRUE(stream->send_layout(layout.take_messages()));

  // "60 s at 60 Hz" of rows bigger than the budget holds, while logging goes on during the join.
  std::int64_t seq = 0;
  auto tick = [&] {
    stream->set_time_sequence("tick", seq);
    ASSERT_TRUE(
        stream->log("tactile/display/raw",
                    {make_scalar<std::int64_t>("seq", seq),
                     make_component<float>("Tensor:values", 1, std::vector<float>(744, 0.5f))}));
    ++seq;
    if (seq % 4 == 0) stream->flush_pending();
  };
  for (int i = 0; i < 3600; ++i) tick();
  ASSERT_TRUE(stream->flush(2s));

  std::atomic<bool> run{true};
  std::thread logger([&] {
    while (run) {
      tick();
      std::this_thread::sleep_for(200us);
    }
  });
  Viewer v(s.port, s.host);
  const bool ok = v.read([](const std::vector<DecodedFrame>& f) {
    std::size_t live = 0, seen_end = 0;
    for (const auto& x : f) {
      if (x.kind == uint8_t(wire::FrameKind::ReplayEnd))
        seen_end = 1;
      else if (seen_end && x.kind == uint8_t(wire::FrameKind::Batch))
        ++live;
    }
    return live >= 20;
  });
  run = false;
  logger.join();
  ASSERT_TRUE(ok);

  const auto& f = v.frames();
  ASSERT_GE(f.size(), 4u);
  EXPECT_EQ(f[0].kind, uint8_t(wire::FrameKind::Hello));
  EXPECT_EQ(f[0].hello.recording_id, "rec-7");
  EXPECT_EQ(f[0].hello.name, "Ovix Glove ZG1E0001");
  EXPECT_EQ(f[1].kind, uint8_t(wire::FrameKind::Batch));
  std::set<std::string> statics;
  for (const auto& r : f[1].rows) {
    EXPECT_TRUE(r.is_static);
    statics.insert(r.path + " " + r.components[0].name);
  }
  EXPECT_EQ(statics, (std::set<std::string>{
                         "world ViewCoordinates:xyz", "world/waist Transform3D:translation",
                         "world/waist Transform3D:rotation", "world/waist Transform3D:relation"}));
  EXPECT_EQ(f[2].kind, uint8_t(wire::FrameKind::Layout));
  ASSERT_FALSE(f[2].layout.empty());
  EXPECT_EQ(f[2].layout.back().kind, LayoutMessage::Kind::Activate);

  std::vector<std::int64_t> history;
  std::size_t history_bytes = 0;
  std::size_t live_rows = 0;
  bool after_end = false;
  std::optional<std::int64_t> last;
  std::uint64_t told_lost = 0;  // rows a loss notice reported since the last row
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (f[i].kind == uint8_t(wire::FrameKind::ReplayEnd)) {
      after_end = true;
      continue;
    }
    if (f[i].kind == uint8_t(wire::FrameKind::Dropped)) {
      // A viewer slower than the logging loses live rows and is told where; the replay is whole.
      ASSERT_TRUE(after_end) << i;
      told_lost += f[i].count;
      continue;
    }
    for (const auto& r : f[i].rows) {
      const std::int64_t row_seq = r.components[0].at<std::int64_t>(0);
      // Each row once and in order; a gap only where a notice told of exactly that many.
      if (last) {
        ASSERT_EQ(row_seq, *last + 1 + static_cast<std::int64_t>(told_lost)) << i;
      }
      last = row_seq;
      told_lost = 0;
      if (after_end) {
        ++live_rows;
      } else {
        history.push_back(row_seq);
        history_bytes += wire::row_size(r);
      }
    }
  }
  ASSERT_FALSE(history.empty());
  EXPECT_GT(live_rows, 0u);
  EXPECT_LE(history_bytes, o.history_budget);
  EXPECT_GT(history_bytes, o.history_budget / 2);
  EXPECT_GT(history.front(), 0);  // the oldest went
}

// A viewer draws an entity from the newest value of each of its components; a live row leaves
// out those equal to what the viewer holds. After each received row, the viewer holds every
// component of the whole row as logged, and received nothing the row does not have.
//
// With `lost_some`, the viewer may have lost rows: `received` is then a part of `whole` in the
// same order, each row found by its path and times (which tell the rows apart).
void expect_held_as(const std::vector<Row>& received, const std::vector<Row>& whole,
                    bool lost_some = false) {
  if (!lost_some) {
    ASSERT_EQ(received.size(), whole.size());
  }
  std::map<std::string, std::map<std::string, Component>> held;
  std::size_t w = 0;
  for (std::size_t i = 0; i < received.size(); ++i, ++w) {
    while (lost_some && w < whole.size() &&
           (whole[w].path != received[i].path || whole[w].times != received[i].times)) {
      ++w;
    }
    ASSERT_LT(w, whole.size()) << "received row " << i << " was not logged";
    ASSERT_EQ(received[i].path, whole[w].path) << i;
    EXPECT_EQ(received[i].times, whole[w].times) << i;
    auto& entity = held[received[i].path];
    for (const auto& c : received[i].components) {
      EXPECT_TRUE(std::find(whole[w].components.begin(), whole[w].components.end(), c) !=
                  whole[w].components.end())
          << i << " " << c.name;
      entity[c.name] = c;
    }
    for (const auto& c : whole[w].components) {
      const auto it = entity.find(c.name);
      ASSERT_NE(it, entity.end()) << i << " " << c.name;
      EXPECT_EQ(it->second, c) << i << " " << c.name;
    }
  }
}

// Components computed from a seed when first needed; counts how often that happens.
class SeededComponents final : public DeferredComponents {
 public:
  SeededComponents(std::shared_ptr<const std::vector<Component>> shape, float seed,
                   std::atomic<int>& computed)
      : DeferredComponents(std::move(shape)), seed_(seed), computed_(computed) {}
  static std::vector<Component> of(float seed) {
    return {make_component<float>("Mesh3D:vertex_positions", 3,
                                  std::vector<float>{seed, seed + 1, seed + 2, seed * 2, 0, 1}),
            make_text("Cylinders3D:fill_mode", "solid"),
            make_component<std::uint8_t>("Mesh3D:vertex_colors", 4,
                                         std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})};
  }

 private:
  std::vector<Component> compute() const override {
    ++computed_;
    return of(seed_);
  }
  float seed_;
  std::atomic<int>& computed_;
};

TEST(StreamServer, DeferredComponentsReachLateAndLiveViewersAsWholeRowsComputedOnceAndOnlyForThem) {
  Served s;
  auto stream = stream_to(s.server);
  ASSERT_TRUE(stream->log_static_archetypes("world", ViewCoordinates{"RFU"}));
  std::atomic<int> computed{0};
  const auto shape = std::make_shared<const std::vector<Component>>(SeededComponents::of(0));
  std::vector<Row> whole;  // what each row is once its deferred components are computed
  auto tick = [&](std::int64_t seq) {
    stream->set_time_sequence("tick", seq);
    const float seed = static_cast<float>(seq) * 10.0f;
    ASSERT_TRUE(
        stream->log_deferred("viz/hand/tactile/index", {make_scalar<std::int64_t>("seq", seq)},
                             std::make_shared<const SeededComponents>(shape, seed, computed)));
    Row row{"viz/hand/tactile/index", false, {{"tick", TimelineKind::Sequence, seq}}, {}, {}};
    row.components.push_back(make_scalar<std::int64_t>("seq", seq));
    for (auto& c : SeededComponents::of(seed)) row.components.push_back(std::move(c));
    whole.push_back(std::move(row));
    stream->flush_pending();
  };
  for (std::int64_t seq = 0; seq < 10; ++seq) tick(seq);
  ASSERT_TRUE(stream->flush(2s));
  // Kept for the history and counted against its budget at their whole size, never computed.
  EXPECT_EQ(computed.load(), 0);
  const auto stats = s.server->stats();
  EXPECT_EQ(stats.temporal_rows, 10u);
  std::size_t whole_bytes = 0;
  for (const auto& r : whole) whole_bytes += wire::row_size(r);
  EXPECT_EQ(stats.store_bytes - stats.static_bytes, whole_bytes);

  const auto replayed = [](const std::vector<DecodedFrame>& f) {
    return has_kind(f, wire::FrameKind::ReplayEnd);
  };
  Viewer late(s.port, s.host);
  ASSERT_TRUE(late.read(replayed));
  Viewer later(s.port, s.host);
  ASSERT_TRUE(later.read(replayed));
  for (std::int64_t seq = 10; seq < 13; ++seq) tick(seq);
  ASSERT_TRUE(stream->flush(2s));
  const auto rows_of = [](const std::vector<DecodedFrame>& frames) {
    std::vector<Row> rows;
    for (const auto& f : frames) {
      if (f.kind != uint8_t(wire::FrameKind::Batch)) continue;
      for (const auto& r : f.rows) {
        if (!r.is_static) rows.push_back(r);
      }
    }
    return rows;
  };
  for (Viewer* v : {&late, &later}) {
    ASSERT_TRUE(
        v->read([&](const std::vector<DecodedFrame>& f) { return rows_of(f).size() >= 13; }));
    const auto received = rows_of(v->frames());
    expect_held_as(received, whole);
    // The live rows after the first leave out the fill mode and the colours, which stay the same.
    EXPECT_LT(wire::row_size(received.back()), wire::row_size(whole.back()));
  }
  // Each row computed once: for the first viewer's replay, or at its flush for all viewers.
  EXPECT_EQ(computed.load(), 13);
}

// The temporal rows of `path` a viewer received after its replay, in order.
std::vector<Row> live_rows_of(const std::vector<DecodedFrame>& frames, std::string_view path) {
  std::vector<Row> rows;
  bool after_end = false;
  for (const auto& f : frames) {
    after_end = after_end || f.kind == uint8_t(wire::FrameKind::ReplayEnd);
    if (!after_end || f.kind != uint8_t(wire::FrameKind::Batch)) continue;
    for (const auto& r : f.rows) {
      if (!r.is_static && r.path == path) rows.push_back(r);
    }
  }
  return rows;
}

bool carries(const Row& row, std::string_view name) {
  return std::any_of(row.components.begin(), row.components.end(),
                     [&](const Component& c) { return c.name == name; });
}

TEST(StreamServer, LiveRowsLeaveOutWhatTheViewersHoldAndAViewerWithoutItGetsThemWhole) {
  StreamServerOptions o;
  o.history_budget = 64 * 1024;
  Served s(o);
  auto stream = stream_to(s.server);
  const auto replayed = [](const std::vector<DecodedFrame>& f) {
    return has_kind(f, wire::FrameKind::ReplayEnd);
  };
  std::int64_t seq = 0;
  std::vector<Row> whole;  // the rows of "pad" as logged
  // A row of "pad": a moving position, a colour and a scalar that never change.
  const auto pad = [&] {
    stream->set_time_sequence("tick", seq);
    std::vector<Component> c{
        make_component<float>("Points3D:positions", 3, std::vector<float>{float(seq), 0, 0}),
        make_component<std::uint8_t>("Points3D:colors", 4, std::vector<std::uint8_t>{1, 2, 3, 4}),
        make_component<double>("Scalars:values", 1, std::vector<double>{0.5})};
    whole.push_back(Row{"pad", false, {{"tick", TimelineKind::Sequence, seq}}, c, {}});
    ASSERT_TRUE(stream->log("pad", std::move(c)));
    ++seq;
    stream->flush_pending();
  };
  // The viewers read as rows come, so that none falls behind and loses rows.
  const auto has_read = [](Viewer& v, std::string_view path, std::size_t rows) {
    return v.read([&](const auto& f) { return live_rows_of(f, path).size() >= rows; });
  };
  Viewer first(s.port, s.host);
  ASSERT_TRUE(first.read(replayed));
  for (int i = 0; i < 3; ++i) pad();
  // Rows of another entity push every row of "pad" out of the history.
  for (std::size_t i = 1; i <= 40; ++i) {
    stream->set_time_sequence("tick", seq++);
    ASSERT_TRUE(stream->log(
        "big", {make_component<float>("Tensor:values", 1, std::vector<float>(1024, float(i)))}));
    stream->flush_pending();
    ASSERT_TRUE(has_read(first, "big", i));
  }
  Viewer second(s.port, s.host);
  ASSERT_TRUE(second.read(replayed));
  // Past the 1,024 rows after which a value goes again.
  for (int i = 0; i < 1030; ++i) {
    pad();
    if (i % 100 == 99) {
      ASSERT_TRUE(has_read(first, "pad", whole.size()));
      ASSERT_TRUE(has_read(second, "pad", whole.size() - 3));
    }
  }
  ASSERT_TRUE(stream->flush(2s));

  ASSERT_TRUE(has_read(first, "pad", whole.size()));
  const auto seen = live_rows_of(first.frames(), "pad");
  expect_held_as(seen, whole);
  // The colour went with the first row, then again after 1,024 rows of the entity; the scalar,
  // a point of a chart, went with every row.
  std::vector<std::size_t> coloured;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (carries(seen[i], "Points3D:colors")) coloured.push_back(i);
    EXPECT_TRUE(carries(seen[i], "Scalars:values")) << i;
  }
  EXPECT_EQ(coloured, (std::vector<std::size_t>{0, 1024}));

  // The second viewer joined when the row that sent the colour had left the history: its first
  // row of "pad" came whole, the next ones lean.
  const std::vector<Row> later(whole.begin() + 3, whole.end());
  ASSERT_TRUE(has_read(second, "pad", later.size()));
  const auto second_seen = live_rows_of(second.frames(), "pad");
  expect_held_as(second_seen, later);
  EXPECT_TRUE(carries(second_seen.front(), "Points3D:colors"));
  EXPECT_FALSE(carries(second_seen[1], "Points3D:colors"));
}

// A viewer that scrubs takes each component from the newest row at or before the chosen time
// on that timeline: a row leaves out a value only where that finds the row that sent it.
TEST(StreamServer, ARowLeavesOutAValueOnlyWhereTheViewerFindsItAtTheRowsTimes) {
  const auto at = [](std::initializer_list<std::pair<const char*, std::int64_t>> times) {
    std::vector<TimeValue> out;
    for (const auto& [name, value] : times) out.push_back({name, TimelineKind::Sequence, value});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<TimeValue> sender;
    std::vector<TimeValue> row;
    bool left_out;
  };
  const Case cases[] = {
      {"later on the same timeline", at({{"tick", 1}}), at({{"tick", 2}}), true},
      {"at the same time", at({{"tick", 3}}), at({{"tick", 3}}), true},
      {"earlier on the same timeline", at({{"tick", 5}}), at({{"tick", 4}}), false},
      {"on a timeline the sender is not on", at({{"tick", 1}}), at({{"tick", 2}, {"frame", 7}}),
       false},
      {"later on one timeline, earlier on another", at({{"tick", 1}, {"frame", 7}}),
       at({{"tick", 2}, {"frame", 6}}), false},
      {"the sender on a timeline more", at({{"tick", 1}, {"frame", 7}}), at({{"tick", 2}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    Viewer v(s.port, s.host);
    ASSERT_TRUE(v.read([](const auto& f) { return has_kind(f, wire::FrameKind::ReplayEnd); }));
    std::vector<Row> whole;
    for (const auto& times : {c.sender, c.row}) {
      const float x = static_cast<float>(whole.size());
      whole.push_back(
          Row{"p",
              false,
              times,
              {make_component<float>("Points3D:positions", 3, std::vector<float>{x, 0, 0}),
               make_component<std::uint8_t>("Points3D:colors", 4,
                                            std::vector<std::uint8_t>{1, 2, 3, 4})},
              {}});
      s.server->write_batch(std::make_shared<const Batch>(Batch{{whole.back()}, {}}));
    }
    ASSERT_TRUE(v.read([](const auto& f) { return live_rows_of(f, "p").size() >= 2; }));
    const auto seen = live_rows_of(v.frames(), "p");
    expect_held_as(seen, whole);
    EXPECT_EQ(carries(seen[1], "Points3D:colors"), !c.left_out);
  }
}

// A viewer that falls behind loses its oldest queued live batches, and with them values that
// later rows leave out; it then gets each entity's newest state whole where it may lack some of
// it, and lean rows again once it holds it all. "a" sends a constant block (its last sending
// left the history before the viewer joined) and a colour that changes now and then; "b", logged
// less often, a size that changes now and then.
TEST(StreamServer, AViewerThatLostRowsGetsTheNewestStateWholeThenLeanRowsAgain) {
  StreamServerOptions o;
  o.history_budget = 64 * 1024;
  Served s(o);
  auto stream = stream_to(s.server);
  std::int64_t seq = 0;
  std::vector<Row> whole;  // every row as logged
  const auto log_row = [&](std::string_view path, std::vector<Component> c) {
    stream->set_time_sequence("tick", seq);
    c.insert(c.begin(), make_scalar<std::int64_t>("seq", seq));
    whole.push_back(Row{std::string(path), false, {{"tick", TimelineKind::Sequence, seq}}, c, {}});
    ASSERT_TRUE(stream->log(path, std::move(c)));
    ++seq;
    stream->flush_pending();
  };
  const auto log_tick = [&](int i) {
    log_row("a", {make_component<float>("v", 1, std::vector<float>(1024, 1.0f)),
                  make_component<std::uint8_t>("c", 4, std::vector<std::uint8_t>(4, i / 50))});
    if (i % 4 == 0) {
      log_row("b", {make_component<float>("size", 1, std::vector<float>{float(i / 120)})});
    }
  };
  int tick = 0;
  for (; tick < 40; ++tick) log_tick(tick);
  ASSERT_TRUE(stream->flush(2s));
  Viewer v(s.port, s.host, 4096);
  ASSERT_TRUE(viewer_joined(s));
  // The viewer reads nothing meanwhile: logging goes on until rows are dropped (how much the
  // socket's buffers take first depends on the host), then as long again.
  const auto log_deadline = std::chrono::steady_clock::now() + 20s;
  int logged_until_drop = -1;
  for (int i = 0; logged_until_drop < 0 || i < 2 * logged_until_drop; ++i, ++tick) {
    ASSERT_LT(std::chrono::steady_clock::now(), log_deadline) << "no row dropped after " << i;
    log_tick(tick);
    if (logged_until_drop < 0 && i >= 400 && s.server->stats().viewer_rows_dropped > 0) {
      logged_until_drop = i;
    }
  }
  const auto last_row_is = [&](std::int64_t newest) {
    return v.read([&](const std::vector<DecodedFrame>& f) {
      const auto with_rows =
          std::find_if(f.rbegin(), f.rend(), [](const DecodedFrame& x) { return !x.rows.empty(); });
      return with_rows != f.rend() &&
             with_rows->rows.back().components[0].at<std::int64_t>(0) == newest;
    });
  };
  ASSERT_TRUE(last_row_is(seq - 1));
  ASSERT_GT(s.server->stats().viewer_rows_dropped, 0u);
  const std::size_t caught_up = v.frames().size();
  // Read as they come, rows of "a" leave out the block and the colour again (both stay the
  // same from here on).
  for (int i = 0; i < 8; ++i) {
    log_tick(tick - 1);
    ASSERT_TRUE(last_row_is(seq - 1));
  }

  std::vector<Row> received;
  std::vector<Row> after_catching_up;
  for (std::size_t i = 0; i < v.frames().size(); ++i) {
    for (const auto& r : v.frames()[i].rows) {
      if (r.is_static) continue;
      received.push_back(r);
      if (i >= caught_up && r.path == "a") after_catching_up.push_back(r);
    }
  }
  expect_held_as(received, whole, true);
  ASSERT_EQ(after_catching_up.size(), 8u);
  // The block goes again after 1 MiB of "a" (256 of its rows), so at most once in these.
  int with_block = 0;
  for (const auto& r : after_catching_up) {
    EXPECT_TRUE(carries(r, "seq")) << r.times[0].value;
    EXPECT_FALSE(carries(r, "c")) << r.times[0].value;
    with_block += carries(r, "v") ? 1 : 0;
  }
  EXPECT_LE(with_block, 1);
}

TEST(StreamServer, ANinthViewerIsRefused) {
  Served s;
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<Viewer>(s.port, s.host));
    ASSERT_TRUE(viewers.back()->read([](const auto& f) { return !f.empty(); }));
  }
  const auto response =
      raw_exchange("127.0.0.1", s.port, s.request(fmt::format("/proxy?token={}", kToken)));
  EXPECT_EQ(status_of(response), 503);
  viewers.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (s.server->stats().viewers > 7 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  Viewer again(s.port, s.host);
  EXPECT_TRUE(again.read([](const auto& f) { return !f.empty(); }));
}

TEST(StreamServer, ConnectionsPastThePendingCapGet503WhileViewersStream) {
  StreamServerOptions o;
  o.max_pending_connections = 4;
  Served s(o);
  auto stream = stream_to(s.server);
  Viewer viewer(s.port, s.host);
  ASSERT_TRUE(viewer.read([](const auto& f) { return !f.empty(); }));
  // Four connections that never send a request fill the cap (the viewer, handed over, is not
  // one of them); the fifth is refused.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>("127.0.0.1", s.port));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_of(raw_exchange("127.0.0.1", s.port, s.request("/version"))), 503);
  // The viewer goes on streaming.
  const std::size_t before = viewer.frames().size();
  ASSERT_TRUE(stream->log("a", {make_component<float>("v", 1, std::vector<float>{1.0f})}));
  stream->flush_pending();
  EXPECT_TRUE(viewer.read([&](const auto& f) { return f.size() > before; }));
  // A freed place serves again.
  idle.pop_back();
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    status = status_of(raw_exchange("127.0.0.1", s.port, s.request("/version")));
    if (status != 503) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(status, 503);
}

TEST(StreamServer, AViewerThatReadsNothingIsDroppedAndStallsNothing) {
  StreamServerOptions o;
  o.history_budget = 64 * 1024;
  o.write_timeout = 1500ms;
  Served s(o);
  auto stream = stream_to(s.server);
  Viewer reader(s.port, s.host);
  // The reading viewer drains its stream all the time, however slowly this host runs the loop
  // below: only the stalled one may fall behind.
  std::jthread reading([&reader](std::stop_token stop) {
    reader.read([&stop](const auto&) { return stop.stop_requested(); }, 60s);
  });
  RawClient stalled("127.0.0.1", s.port, 4096);
  stalled.send(fmt::format("GET /proxy?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", kToken, s.host));
  // Log until the stalled viewer's socket buffers are full and its write times out.
  std::chrono::nanoseconds slowest{0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool dropped = false;
  StreamServer::Stats stats;
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream->log("a", {make_component<float>("v", 1, std::vector<float>(16384, 1.0f))}));
    stream->flush_pending();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    stats = s.server->stats();
    dropped = stats.viewers == 1 && stats.viewer_rows_dropped > 0;
    if (!dropped) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(dropped) << "viewers " << stats.viewers << ", rows dropped "
                       << stats.viewer_rows_dropped;
  EXPECT_LT(slowest, 1000ms);  // logging never waited for the stalled viewer's write time-out
}

TEST(StreamServer, ABackloggedViewerIsToldHowManyRowsItLost) {
  StreamServerOptions o;
  o.history_budget = 64 * 1024;
  Served s(o);
  auto stream = stream_to(s.server);
  Viewer v(s.port, s.host, 4096);
  ASSERT_TRUE(v.read([](const auto& f) { return has_kind(f, wire::FrameKind::ReplayEnd); }));
  for (int i = 0; i < 300; ++i) {
    // Values that change from row to row: none can be left out of a live batch.
    ASSERT_TRUE(stream->log("a", {make_scalar<std::int64_t>("seq", i),
                                  make_component<float>("v", 1, std::vector<float>(4096, i))}));
    stream->flush_pending();
  }
  std::uint64_t dropped = 0, received = 0;
  ASSERT_TRUE(v.read([&](const std::vector<DecodedFrame>& f) {
    dropped = received = 0;
    for (const auto& x : f) {
      if (x.kind == uint8_t(wire::FrameKind::Dropped)) dropped += x.count;
      if (x.kind == uint8_t(wire::FrameKind::Batch)) received += x.rows.size();
    }
    return dropped + received == 300;
  }));
  EXPECT_GT(dropped, 0u);
}

// A viewer that joins with history to replay and reads nothing while logging goes on: the live
// batches it cannot take are dropped, and the notice of them comes where they were: after the
// whole replay and after the static rows queued before them. Every row carries the count of its
// logging, so the rows the viewer got show each loss where it happened.
TEST(StreamServer, ALossNoticeComesWhereTheRowsWereLost) {
  StreamServerOptions o;
  o.history_budget = 64 * 1024;
  Served s(o);
  auto stream = stream_to(s.server);
  std::int64_t seq = 0;
  auto log_row = [&] {
    ASSERT_TRUE(stream->log("a", {make_scalar<std::int64_t>("seq", seq++),
                                  make_component<float>("v", 1, std::vector<float>(1024, 1.0f))}));
    stream->flush_pending();
  };
  for (int i = 0; i < 40; ++i) log_row();
  ASSERT_TRUE(stream->flush(2s));
  Viewer v(s.port, s.host, 4096);
  ASSERT_TRUE(viewer_joined(s));
  // How much the kernel's buffers take before the server must drop depends on the host (the
  // send buffer grows on its own), so logging goes on until the first drop, and a while after it.
  const auto log_deadline = std::chrono::steady_clock::now() + 20s;
  int after_first_drop = -1;
  for (int i = 0; after_first_drop < 200; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), log_deadline) << "no row dropped after " << i;
    log_row();
    if (i % 8 == 7) {  // a static row now and then: never dropped, sent in its place
      ASSERT_TRUE(stream->log_static("s", {make_scalar<std::int64_t>("seq", seq++)}));
      stream->flush_pending();
    }
    if (after_first_drop >= 0) {
      ++after_first_drop;
    } else if (i >= 400 && s.server->stats().viewer_rows_dropped > 0) {
      after_first_drop = 0;
    }
  }
  // The newest batch is never dropped: the last row logged arrives, as the last row received.
  // Heartbeats may follow it (the server is idle once its queue is in the socket's buffers,
  // while this client still reads what they hold), so the frames after it are looked past.
  const std::int64_t newest = seq - 1;
  ASSERT_TRUE(v.read([&](const std::vector<DecodedFrame>& f) {
    const auto with_rows =
        std::find_if(f.rbegin(), f.rend(), [](const DecodedFrame& x) { return !x.rows.empty(); });
    return with_rows != f.rend() &&
           with_rows->rows.back().components[0].at<std::int64_t>(0) == newest;
  }));
  const auto& f = v.frames();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].kind, uint8_t(wire::FrameKind::Hello));
  bool after_end = false;
  std::optional<std::int64_t> last;
  std::uint64_t lost = 0;
  std::uint64_t told = 0;
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (f[i].kind == uint8_t(wire::FrameKind::ReplayEnd)) after_end = true;
    if (f[i].kind == uint8_t(wire::FrameKind::Dropped)) {
      EXPECT_TRUE(after_end) << "a loss notice ahead of the replay's end, frame " << i;
      lost += f[i].count;
      told += f[i].count;
    }
    for (const auto& r : f[i].rows) {
      const std::int64_t row_seq = r.components[0].at<std::int64_t>(0);
      if (last) {
        ASSERT_EQ(row_seq, *last + 1 + static_cast<std::int64_t>(lost)) << "frame " << i;
      }
      last = row_seq;
      lost = 0;
    }
  }
  EXPECT_TRUE(after_end);
  EXPECT_GT(told, 0u);
  EXPECT_EQ(told, s.server->stats().viewer_rows_dropped);
}

TEST(StreamServer, FlushCompletesOnceEveryViewerHasItsRows) {
  Served s;
  auto stream = stream_to(s.server);
  Viewer v(s.port, s.host);
  ASSERT_TRUE(v.read([](const auto& f) { return has_kind(f, wire::FrameKind::ReplayEnd); }));
  ASSERT_TRUE(stream->log("a", {make_scalar<std::int64_t>("seq", 1)}));
  EXPECT_TRUE(stream->flush(2s));
  EXPECT_TRUE(v.read([](const auto& f) { return has_kind(f, wire::FrameKind::Batch); }));
}

TEST(StreamServer, FlushReportsAViewerThatDoesNotTakeItsRowsInTime) {
  Served s;
  auto stream = stream_to(s.server);
  RawClient stalled("127.0.0.1", s.port, 4096);
  stalled.send(fmt::format("GET /proxy?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", kToken, s.host));
  ASSERT_TRUE(viewer_joined(s));
  // More than the socket buffers and the viewer's queue can hold.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(stream->log("a", {make_component<float>("v", 1, std::vector<float>(16384, 1.0f))}));
    stream->flush_pending();
  }
  EXPECT_FALSE(stream->flush(100ms));
}

TEST(StreamServer, AnIdleViewerGetsHeartbeats) {
  StreamServerOptions o;
  o.heartbeat_interval = 30ms;
  Served s(o);
  Viewer v(s.port, s.host);
  EXPECT_TRUE(v.read([](const auto& f) {
    int n = 0;
    for (const auto& x : f) n += x.kind == uint8_t(wire::FrameKind::Heartbeat);
    return n >= 2;
  }));
}

// The program's word on its data streams: a viewer that joins gets the newest one right after
// its replay, and each later one after the rows written before it.
TEST(StreamServer, AViewerGetsTheNewestStatusAfterItsReplayAndEachChangeAfterTheRowsBeforeIt) {
  Served s;
  auto stream = stream_to(s.server);
  using State = StreamStatus::State;
  stream->send_status(DataStatus{{{"joint_states", State::Waiting, ""}}});
  const DataStatus live{{{"joint_states", State::Live, ""}}};
  stream->send_status(live);
  ASSERT_TRUE(stream->log("a", {make_scalar<std::int64_t>("seq", 1)}));
  ASSERT_TRUE(stream->flush(2s));
  Viewer v(s.port, s.host);
  const auto kinds = [&](wire::FrameKind kind) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < v.frames().size(); ++i)
      if (v.frames()[i].kind == std::uint8_t(kind)) at.push_back(i);
    return at;
  };
  ASSERT_TRUE(v.read([&](const auto&) { return !kinds(wire::FrameKind::Status).empty(); }));
  ASSERT_EQ(kinds(wire::FrameKind::Status).size(), 1u);
  EXPECT_EQ(kinds(wire::FrameKind::Status)[0], kinds(wire::FrameKind::ReplayEnd).at(0) + 1);
  EXPECT_EQ(v.frames()[kinds(wire::FrameKind::Status)[0]].status, live);

  const DataStatus stale{
      {{"joint_states", State::Stale, "joint_states: no frame received for 1.0 s"}}};
  ASSERT_TRUE(stream->log("a", {make_scalar<std::int64_t>("seq", 2)}));
  stream->flush_pending();
  stream->send_status(stale);
  ASSERT_TRUE(v.read([&](const auto&) { return kinds(wire::FrameKind::Status).size() == 2; }));
  const std::size_t second = kinds(wire::FrameKind::Status)[1];
  EXPECT_EQ(v.frames()[second].status, stale);
  const auto batches = kinds(wire::FrameKind::Batch);
  ASSERT_FALSE(batches.empty());
  EXPECT_LT(batches.back(), second) << "the row logged before the status came after it";
}

TEST(StreamServer, ServesCppHttplibAsAClient) {
  Served s;
  auto stream = stream_to(s.server);
  ASSERT_TRUE(stream->log_static_archetypes("world", ViewCoordinates{"RFU"}));
  ASSERT_TRUE(stream->flush(1s));
  httplib::Client client("127.0.0.1", s.port);
  client.set_read_timeout(2, 0);
  FrameSplitter splitter;
  std::vector<DecodedFrame> frames;
  auto result =
      client.Get(fmt::format("/proxy?token={}", kToken), [&](const char* data, std::size_t n) {
        splitter.feed(data, n);
        while (true) {
          auto next = splitter.next();
          if (!next || !*next) break;
          frames.push_back(*test::viz::decode_frame(**next));
        }
        return !has_kind(frames, wire::FrameKind::ReplayEnd);
      });
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1].rows[0].path, "world");
  EXPECT_EQ(frames.back().count, 1u);
}

// cpp-httplib is a compiled library whose classes change layout with the options it was built
// with. A program compiled with other options allocates a client too small and the library's
// constructor writes past its end, into whatever lies beside it on the stack.
TEST(StreamServer, CppHttplibClientStaysInsideTheObjectThisProgramAllocates) {
  constexpr unsigned char kFill = 0xA5;
  alignas(httplib::Client) unsigned char storage[sizeof(httplib::Client) + 64];
  std::memset(storage, kFill, sizeof storage);
  auto* client = new (storage) httplib::Client("127.0.0.1", 9);
  const bool beyond_untouched =
      std::all_of(storage + sizeof(httplib::Client), storage + sizeof storage,
                  [](unsigned char b) { return b == kFill; });
  client->~Client();
  EXPECT_TRUE(beyond_untouched);
}

}  // namespace
}  // namespace ovix::viz
