/*
 * Answers the request frames of a client as the simulated device would and sends it the streams it
 * subscribes to. `handle` decodes a datagram, passes the gates for silence and repeated requests,
 * and hands it to one handler per message type; replies then run through `reply`, `deliver` and
 * `send`, where the configured faults and delays are applied. A timer per stream drives `schedule`
 * and `emit`, whose messages join the same path at `send`. The handlers share one session: HELLO
 * must open it before capabilities, values or streams are served, and its end takes the streams
 * and publications with it.
 */
#include "engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "device_log.hpp"
#include "services.hpp"
#include "telemetry_source.hpp"
#include "trace_hash.hpp"
#include "values.hpp"
#include "wire.hpp"

namespace ovix::sim {
namespace {

using core::MsgType;

// Builds the three bytes that open a reply: the status in little-endian order, then one more byte.
// Status 17 with no extra gives 11 00 00.
std::vector<std::uint8_t> prefix(std::uint16_t status, std::uint8_t extra = 0) {
  return wire::Writer().le16(status).u8(extra).take();
}

// Message bytes carried by one STREAM_FRAGMENT, not counting the fragment's own fields.
constexpr std::size_t kFragmentData = 1024;
// The longest message sent whole. One of 1401 bytes goes out as two fragments, of 1024 and 377
// bytes.
constexpr std::size_t kWholeLimit = 1400;

// Shared by every engine in the process, and atomic so that it may be set from another thread than
// the one that runs them.
std::atomic<bool> g_prompt{false};

}  // namespace

// Takes away `reply_delay_ms` and `get_delay_ms` from now on; delays that come from the plant, the
// upgrade or the ring still apply. Nothing sets the flag back.
void answer_promptly() noexcept { g_prompt.store(true); }

// `table_` is made from the member `options_`, not from the moved-from parameter, so `options_`
// has to be declared before `table_` in the class.
Engine::Engine(asio::io_context& io, SimOptions options, std::uint16_t port, std::uint32_t ip)
    : io_(io), options_(std::move(options)), table_(make_table(options_)), port_(port), ip_(ip) {
  if (options_.hand_plant) plant_ = std::make_unique<PlantHand>(options_);
  // Starts each stream at its native rate, keyed by the full path, since nodes of one type share
  // their resources' short paths but can be given different rates.
  for (const SimNode& n : table_.nodes) {
    for (const SimNodeType& t : table_.types) {
      if (t.type_id != n.type_id) continue;
      for (const SimResource& r : t.resources) {
        if (r.behaviour == Behaviour::Stream) rates_[ResourceTable::full_path(n, r)] = r.rate_hz;
      }
    }
  }
  if (options_.upgrade) upgrade_ = std::make_unique<UpgradeDevice>(io_, options_, admin_);
  if (options_.ring.enabled) {
    ring_ = std::make_unique<TelemetryRing>(options_.ring,
                                            [this](const std::string& line) { trace(line); });
  }
  // Ends the session from the device's side: nothing is sent, and the client's next request with
  // the old session id gets status 17.
  admin_.on_going_down = [this] {
    stop_streams();
    publications_.clear();
    session_ = 0;
  };
}

// The timers' handlers capture `this`. A cancelled wait completes with an error code, on which the
// watch and stream handlers return before they touch a member.
Engine::~Engine() {
  if (session_watch_) session_watch_->cancel();
  stop_streams();
}

// Drops the session once its heartbeats stopped for `session_timeout_ms`.
void Engine::watch_session() {
  // Without a timeout no timer is ever made, and a silent session stays until a CLOSE, a new HELLO
  // or the device going down ends it.
  if (!options_.session_timeout_ms) return;
  const auto limit = std::chrono::milliseconds(*options_.session_timeout_ms);
  if (!session_watch_) session_watch_ = std::make_unique<asio::steady_timer>(io_);
  // Checks eight times per limit, but at most every 5 ms. With a limit of 2000 ms the check runs
  // every 250 ms, so a silent session goes between about 2000 and 2250 ms after its last
  // heartbeat.
  session_watch_->expires_after(
      std::max<std::chrono::milliseconds>(std::chrono::milliseconds(5), limit / 8));
  session_watch_->async_wait([this, limit](std::error_code ec) {
    // Setting a new expiry cancels the wait before it, which ends here. So a HELLO that calls
    // `watch_session` again replaces the running watch and does not add a second one.
    if (ec) return;
    if (session_ != 0 && std::chrono::steady_clock::now() - last_heartbeat_ > limit) {
      trace(fmt::format(R"({{"session_dropped":{}}})", session_));
      stop_streams();
      publications_.clear();
      session_ = 0;
      // The watch is not armed again after a drop; the next accepted HELLO starts it.
      return;
    }
    watch_session();
  });
}

// Flushes after each line, so that a process reading the output through a pipe sees an event when
// it happens and not when the buffer fills.
void Engine::trace(const std::string& line) {
  if (!options_.trace) return;
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The last step of every outgoing frame, replies and stream data alike: counts it, damages it if
// asked, then passes it to the sink now or after the delay.
void Engine::send(const Sink& sink, std::vector<std::uint8_t> frame,
                  std::chrono::milliseconds extra) {
  if (frame.empty()) return;
  ++sent_;
  // Counts frames of every type from 1, so a value of 3 damages frames 3, 6 and 9. A value of 0
  // turns it off and must be tested first, as the remainder by zero is undefined.
  if (options_.bad_crc_every != 0 && sent_ % options_.bad_crc_every == 0) {
    frame.back() ^= 0xFF;
  }
  // Byte 2 of an encoded frame is its message type. The counter stands last in the condition so
  // that it advances for stream frames alone; replies in between do not shift which ones are
  // damaged.
  if (options_.bad_stream_crc_every != 0 && frame.size() > 2 &&
      (frame[2] == static_cast<std::uint8_t>(MsgType::STREAM_DATA) ||
       frame[2] == static_cast<std::uint8_t>(MsgType::STREAM_FRAGMENT)) &&
      ++stream_sent_ % options_.bad_stream_crc_every == 0) {
    frame.back() ^= 0xFF;
  }
  const auto delay =
      std::chrono::milliseconds(g_prompt.load() ? 0 : options_.reply_delay_ms) + extra;
  if (delay.count() == 0) {
    // Without a delay the sink is called before `send` returns, so frames leave in the order of
    // the calls.
    if (!admin_.frozen()) sink(std::move(frame));
    return;
  }
  // The handler holds a reference to its own timer, which keeps the timer alive until the wait is
  // over.
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([this, timer, sink, frame = std::move(frame)](std::error_code ec) mutable {
    // Tested again when the time comes: a device frozen during the delay does not send the frame.
    if (!ec && !admin_.frozen()) sink(std::move(frame));
  });
}

// Keeps the answer for a later retransmission, then delivers it. The payload is kept as the
// handler made it, before `deliver` drops or alters anything, so each delivery meets the fault
// options afresh.
void Engine::reply(const Sink& sink, MsgType request, std::uint32_t session, std::uint32_t seq,
                   std::uint16_t node, std::vector<std::uint8_t> payload,
                   std::chrono::milliseconds late) {
  // Answers outside the open session are not kept. That leaves out DISCOVER and HELLO, which reply
  // with session 0, and CLOSE, which clears `session_` before it replies.
  if (session != 0 && session == session_) {
    Answer& kept = answers_[next_answer_];
    // Wraps around, so the newest answer overwrites the oldest. A retransmission that comes later
    // than that is run as a new request.
    next_answer_ = (next_answer_ + 1) % answers_.size();
    kept.session = session;
    kept.seq = seq;
    kept.request = request;
    kept.node = node;
    kept.payload.assign(payload.begin(), payload.end());  // its capacity reused
    kept.late = late;
  }
  deliver(sink, request, session, seq, node, std::move(payload), late);
}

// Repeats the kept answer to a retransmitted request, so that a write whose reply got lost is not
// carried out twice. Returns true when the frame needs nothing more, false when it must be handled
// as a new request.
bool Engine::answer_again(const core::Frame& f, const Sink& sink) {
  const auto& h = f.header;
  if ((h.flags & core::kFlagRetransmit) == 0 || session_ == 0 || h.session_id != session_)
    return false;
  for (const Answer& kept : answers_) {
    // The session id is part of the match because answers of earlier sessions stay in the buffer,
    // and a new session may use the same sequence numbers.
    if (kept.session != h.session_id || kept.seq != h.seq || kept.request != h.msg_type) continue;
    if (options_.run_copies) {
      // A device that runs every copy it gets: the copy goes where a new request goes.
      trace(fmt::format(R"({{"run_again":"0x{:02X}","seq":{}}})", static_cast<int>(h.msg_type),
                        h.seq));
      return false;
    }
    trace(fmt::format(R"({{"answered_again":"0x{:02X}","seq":{}}})", static_cast<int>(h.msg_type),
                      h.seq));
    // Goes to `deliver` and not to `reply`, which would store the same answer a second time and
    // push out an older one.
    deliver(sink, kept.request, kept.session, kept.seq, kept.node, kept.payload, kept.late);
    return true;
  }
  return false;
}

// Applies the reply faults in a fixed order: silence, drops, a changed type, a forced status, and
// then the delays.
void Engine::deliver(const Sink& sink, MsgType request, std::uint32_t session, std::uint32_t seq,
                     std::uint16_t node, std::vector<std::uint8_t> payload,
                     std::chrono::milliseconds late) {
  const int req = static_cast<int>(request);
  if (options_.never_reply) return;
  // Counted per request type, from 1, and before the drops, so dropped and repeated replies count
  // too. With {SET, 1} in `drop_reply` the first SET reply is lost, and the one to its
  // retransmission is number 2 and gets through.
  const unsigned nth = ++replies_[req];
  const auto& numbered = options_.drop_reply;
  if (std::find(numbered.begin(), numbered.end(), std::pair{req, nth}) != numbered.end()) {
    trace(fmt::format(R"({{"dropped":"0x{:02X}","seq":{}}})", req, seq));
    return;
  }
  auto& drop = options_.drop_first_reply;
  if (std::find(drop.begin(), drop.end(), req) != drop.end() &&
      std::find(dropped_once_.begin(), dropped_once_.end(), req) == dropped_once_.end()) {
    // Remembered per request type, so only one reply of each listed type is lost this way.
    dropped_once_.push_back(req);
    trace(fmt::format(R"({{"dropped":"0x{:02X}","seq":{}}})", req, seq));
    return;
  }
  // A reply's type is its request's type plus one. Plus three gives a type that does not belong to
  // the request, and `reply_type_for`, applied last, wins over both.
  auto type = static_cast<MsgType>(req + 1);
  if (options_.wrong_reply_type_for == req) type = static_cast<MsgType>(req + 3);
  if (options_.reply_type_for == req) type = static_cast<MsgType>(options_.reply_type);
  // The forced status replaces the whole payload, so no value follows it even if the request
  // succeeded. The handler has already run by then, and a SET has had its effect.
  if (options_.status_for == req) {
    // A GET reply keeps its 5-byte prefix (status, one byte, the resource id).
    auto forced = prefix(options_.status_value);
    if (request == MsgType::GET && payload.size() >= 5) {
      forced.insert(forced.end(), payload.begin() + 3, payload.begin() + 5);
    }
    payload = std::move(forced);
  }
  auto extra = request == MsgType::GET && !g_prompt.load()
                   ? std::chrono::milliseconds(options_.get_delay_ms)
                   : std::chrono::milliseconds(0);
  if (plant_ && request == MsgType::SET) extra += plant_->reply_delay();
  // The delays add up: what is gathered here, the handler's own `late`, and `reply_delay_ms`,
  // which `send` adds.
  send(sink, wire::encode(type, session, seq, node, payload), extra + late);
}

void Engine::after_replies() {
  if (upgrade_) upgrade_->after_replies();
}

// Entry point for each datagram. The order of the checks matters: a frame that cannot be decoded
// or arrives while rebooting is not counted, and a repeated request is answered before the switch
// could run it again.
void Engine::handle(std::span<const std::uint8_t> bytes, const Sink& sink) {
  // Decoded into the frame kept for it: no frame-sized copy per datagram.
  if (auto decoded = core::Frame::decode_into(bytes, received_frame_); !decoded) {
    trace(fmt::format(R"({{"rejected":"{}","len":{}}})", core::to_string(decoded.error()),
                      bytes.size()));
    return;
  }
  if (admin_.silent()) return;  // rebooting
  // Refers to the one buffer that the next datagram overwrites, so whatever outlives this call
  // must copy what it needs, as the delayed GET reply does.
  const core::Frame& f = received_frame_;
  ++received_;
  if (options_.trace) {  // formatted only when it is printed: every request passes here
    trace(fmt::format(R"({{"rx":"0x{:02X}","seq":{},"flags":{},"session":{},"node":{},"len":{}}})",
                      static_cast<int>(f.header.msg_type), f.header.seq, f.header.flags,
                      f.header.session_id, f.header.target_id, f.payload_size()));
  }
  // With a value of 5 the first five frames are handled and the sixth ends the streams. From then
  // on no request is answered, though frames are still counted and traced.
  if (options_.silent_after && received_ > *options_.silent_after) {
    stop_streams();
    return;
  }
  if (answer_again(f, sink)) return;
  const auto& h = f.header;
  switch (h.msg_type) {
    case MsgType::DISCOVER:
      on_discover(f, sink);
      break;
    case MsgType::HELLO:
      on_hello(f, sink);
      break;
    case MsgType::HEARTBEAT: {
      // Zero means that no session is open, so equal ids are not enough: a heartbeat with id 0
      // would match a closed session.
      const std::uint16_t status = h.session_id == session_ && session_ != 0 ? 0 : 17;
      // Only a heartbeat of the open session renews it. Both the lease that guards against another
      // HELLO and the timeout watch read this time.
      if (status == 0) last_heartbeat_ = std::chrono::steady_clock::now();
      reply(sink, h.msg_type, h.session_id, h.seq, 0, prefix(status));
      break;
    }
    case MsgType::CLOSE:
      stop_streams();
      publications_.clear();
      // Acts as if another client took the device right after the CLOSE: HELLO is refused until
      // this time. Once the time is set a later CLOSE does not set it again, so the client can get
      // in after the wait.
      if (session_ != 0 && options_.held_after_close_ms && !held_by_other_until_) {
        held_by_other_until_ = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(*options_.held_after_close_ms);
        trace(fmt::format(R"({{"held_by_other_ms":{}}})", *options_.held_after_close_ms));
      }
      // Cleared before the reply, which is therefore not kept. A retransmitted CLOSE runs again,
      // finds nothing left to end and gets status 0 as well.
      session_ = 0;
      reply(sink, h.msg_type, h.session_id, h.seq, 0, prefix(0));
      break;
    case MsgType::NODE_TYPES:
    case MsgType::NODE_LIST:
      on_capability(f, sink);
      break;
    case MsgType::TIME_SYNC_A: {
      // Taken before the payload is read, to be as near to the arrival as possible; the second
      // time is read while the reply is written. The client's own time goes back unchanged between
      // the status and these two.
      const std::uint64_t t2 = unix_time_us();
      wire::Reader r(f.payload());
      r.u8();
      const std::uint64_t t1 = r.varint().value_or(0);
      auto p = prefix(0);
      wire::Writer w;
      w.raw(p).varint(t1).varint(t2).varint(unix_time_us());
      reply(sink, h.msg_type, h.session_id, h.seq, 0, w.take());
      break;
    }
    case MsgType::TIME_SYNC_B: {
      wire::Reader r(f.payload());
      r.u8();
      // The offset is signed, and a negative one wraps around: -5 becomes 2^64 - 5, which still
      // subtracts 5 when added in 64-bit unsigned arithmetic.
      time_offset_us_ = static_cast<std::uint64_t>(r.zigzag().value_or(0));
      reply(sink, h.msg_type, h.session_id, h.seq, 0, prefix(0));
      break;
    }
    case MsgType::GET:
      on_get(f, sink);
      break;
    case MsgType::SET:
      on_set(f, sink);
      break;
    case MsgType::SUB:
      on_sub(f, sink);
      break;
    case MsgType::PUB:
      on_pub(f, sink);
      break;
    case MsgType::CANCEL:
      on_cancel(f, sink);
      break;
    case MsgType::STREAM_DATA:
    case MsgType::STREAM_FRAGMENT:
      // Stream data is never answered, not even with an error.
      on_stream_in(f);
      break;
    default:
      break;
  }
}

// Needs no session: this is how a client finds the device before its HELLO.
void Engine::on_discover(const core::Frame& f, const Sink& sink) {
  wire::Writer w;
  w.raw(prefix(0));
  w.varint(options_.type_code ? *options_.type_code : (options_.kind == Kind::Glove ? 1 : 2));
  w.u8(options_.fw[0]).u8(options_.fw[1]).u8(options_.fw[2]);
  w.varint(port_);
  // The serial number takes 16 bytes: a longer one is cut, a shorter one is filled with zero
  // bytes.
  std::uint8_t sn[16] = {};
  std::copy_n(options_.sn.begin(), std::min<std::size_t>(16, options_.sn.size()), sn);
  w.raw(sn);
  // Highest byte first, unlike the little-endian fields: 0x0A0B0C0D is written as 0A 0B 0C 0D.
  for (int i = 3; i >= 0; --i) w.u8(static_cast<std::uint8_t>(ip_ >> (8 * i)));
  // Hand side: 1 left, 2 right.
  w.u8(side_code(options_));
  reply(sink, f.header.msg_type, 0, f.header.seq, 0, w.take());
}

// Opens a session or refuses it with status 19. The reply carries session 0 in its header, and the
// client learns the new id from the payload.
void Engine::on_hello(const core::Frame& f, const Sink& sink) {
  wire::Reader r(f.payload());
  r.u8();
  // Fields missing from the payload fall back to 1000 ms and 3 misses, a lease of 3 s.
  const std::uint16_t interval = r.varint16().value_or(1000);
  const std::uint8_t count = r.u8().value_or(3);
  // A session is held while its heartbeats keep coming (within the interval and miss count
  // its HELLO gave): another HELLO is refused with status 19 then, as the device does; a
  // session whose client went away without CLOSE is replaced once its heartbeats stopped.
  const auto now = std::chrono::steady_clock::now();
  const bool held = (session_ != 0 && now - last_heartbeat_ < session_lease_) ||
                    (held_by_other_until_ && now < *held_by_other_until_);
  // A retransmitted HELLO finds no kept answer, since its reply has session 0. While a session
  // exists it is refused even after the lease ran out, so that a late copy cannot replace the
  // session.
  if (held || (session_ != 0 && (f.header.flags & core::kFlagRetransmit) != 0)) {
    trace(fmt::format(R"({{"hello_refused":{}}})", session_));
    reply(sink, f.header.msg_type, 0, f.header.seq, 0, prefix(19, options_.protocol_version));
    return;
  }
  // The old session's streams must end before the id changes, as stream frames are sent with the
  // current `session_`.
  stop_streams();
  publications_.clear();
  session_ = next_session_++;
  last_heartbeat_ = now;
  // At least 1 ms, so that a zero interval or count does not make a session that lapses at once.
  // An interval of 500 ms and 3 misses give 1500 ms.
  session_lease_ = std::chrono::milliseconds(std::max<std::uint32_t>(interval, 1) *
                                             std::max<std::uint32_t>(count, 1));
  watch_session();
  wire::Writer w;
  w.raw(prefix(0, options_.protocol_version));
  w.varint(session_).varint(interval).u8(count).varint(0);
  reply(sink, f.header.msg_type, 0, f.header.seq, 0, w.take());
}

// Serves one page of the node types or of the node list. The client asks page by page, and each
// answer carries the number of pages.
void Engine::on_capability(const core::Frame& f, const Sink& sink) {
  const auto& h = f.header;
  wire::Reader r(f.payload());
  r.u8();
  r.varint16();
  const std::uint8_t page = r.u8().value_or(0);
  wire::Writer w;
  if (h.session_id != session_ || session_ == 0) {
    reply(sink, h.msg_type, h.session_id, h.seq, 0, prefix(17));
    return;
  }
  if (h.msg_type == MsgType::NODE_TYPES && options_.short_capability_reply) {
    // Two bytes, one fewer than the prefix that every other reply starts with, for testing a
    // reader on a reply that is too short.
    reply(sink, h.msg_type, h.session_id, h.seq, 0, std::vector<std::uint8_t>{0, 0});
    return;
  }
  w.raw(prefix(0));
  if (h.msg_type == MsgType::NODE_TYPES) {
    // One node type per page.
    const auto total = static_cast<std::uint8_t>(options_.page_total.value_or(table_.types.size()));
    w.varint(0).u8(total).u8(static_cast<std::uint8_t>(page + options_.page_index_skew));
    // Both limits count: a claimed total above the table's size must not lead to a read past its
    // end. Such a page is sent with a count of 0.
    if (page < total && page < table_.types.size()) {
      const SimNodeType& t = table_.types[page];
      w.varint(1).u8(t.type_id).varint(t.resources.size());
      for (const SimResource& res : t.resources) {
        w.varint(res.id)
            .text(res.path)
            .u8(res.access)
            .varint(res.schema_id)
            .varint(res.priority)
            .u8(res.internal ? 1 : 0);
      }
    } else {
      w.varint(0);
    }
  } else {
    constexpr std::size_t kPerPage = 16;
    // Rounded up: 17 nodes give 2 pages, of 16 nodes and 1.
    const std::size_t pages = (table_.nodes.size() + kPerPage - 1) / kPerPage;
    w.varint(0).u8(static_cast<std::uint8_t>(pages)).u8(page);
    const std::size_t first = static_cast<std::size_t>(page) * kPerPage;
    const std::size_t last = std::min(table_.nodes.size(), first + kPerPage);
    // On a page past the end `first` is not below `last`; the count is 0 and the loop below does
    // not run.
    w.varint(first < last ? last - first : 0);
    for (std::size_t i = first; i < last; ++i) {
      const SimNode& n = table_.nodes[i];
      w.varint(n.node_id).u8(n.type_id).text(n.path);
    }
  }
  reply(sink, h.msg_type, h.session_id, h.seq, 0, w.take());
}

// Settles the status first, then looks for the value. The reply always begins with status, a zero
// byte and the resource id, and the value follows only for status 0.
void Engine::on_get(const core::Frame& f, const Sink& sink) {
  const auto& h = f.header;
  wire::Reader r(f.payload());
  r.u8();
  r.varint16();
  auto rid = r.varint16();
  SimResource* res = rid ? table_.find(h.target_id, *rid) : nullptr;
  std::uint16_t status = 0;
  // The first failing check decides: 17 no such session, 3 no such resource, 4 not readable.
  if (h.session_id != session_ || session_ == 0) {
    status = 17;
  } else if (res == nullptr) {
    status = 3;
  } else if ((res->access & kGet) == 0) {
    status = 4;
  } else if (std::find(options_.refuse_get.begin(), options_.refuse_get.end(), res->path) !=
             options_.refuse_get.end()) {
    status = 12;  // device busy
  } else {
    for (const auto& [path, answered] : options_.refuse_get_after) {
      // The count goes up with each GET of this path. With `answered` at 2, counts 0 and 1 pass
      // and the third GET, like all after it, is refused.
      if (path == res->path && gets_answered_[path]++ >= answered) status = 12;
    }
    for (const auto& [path, answered] : options_.refuse_get_once) {
      // Equality instead of a lower bound: with 2, only the third GET is refused and the fourth is
      // answered again.
      if (path == res->path && gets_seen_once_[path]++ == answered) status = 12;
    }
    for (const auto& until : options_.refuse_get_until_sent) {
      // `frames_sent_` is counted by full stream path in `send_stream_message`, so a stream that
      // has not sent yet counts as 0 and the GET stays refused until it has sent enough.
      if (until.path == res->path && frames_sent_[until.stream] < until.frames) status = 12;
    }
  }
  if (options_.rollback.enabled && status == 0) {
    // The reads a rollback checks the hand, its health and its versions with, named in the
    // trace.
    for (std::string_view read : {"node_online", "tactile_online", "firmware_version",
                                  "master_version_detail", "slave_version", "health_status"}) {
      if (res->path == read) trace(fmt::format(R"({{"get":"{}"}})", read));
    }
    if (upgrade_) upgrade_->on_read(res->path);
  }
  std::chrono::milliseconds late{0};  // the ring's slow windows
  std::optional<TactileModules::Answer> tactile;
  // Asked before the prefix is written, because the tactile modules can turn the status into an
  // error.
  if (status == 0 && res->behaviour == Behaviour::Tactile) {
    tactile = tactile_.get(h.target_id, *res);
    status = tactile->status;
  }
  wire::Writer w;
  // Five bytes, the layout `deliver` relies on when it forces a status on a GET. An id that could
  // not be read is sent as 0.
  w.le16(status).u8(0).le16(rid.value_or(0));
  if (status == 0) {
    // The first source that knows the resource gives the value, and those after it are not asked.
    // The value stored in the table is the last resort.
    if (tactile) {
      w.raw(tactile->value);
    } else if (auto admin = admin_.get(*res)) {
      w.raw(*admin);
    } else if (auto flash = flash_.get(*res)) {
      w.raw(*flash);
    } else if (auto firmware = upgrade_ ? upgrade_->get(*res) : std::nullopt) {
      w.raw(*firmware);
    } else if (auto ring = ring_ ? ring_->get(*res) : std::nullopt) {
      w.raw(*ring);
      late = ring_->answer_delay(*res);
    } else if (res->behaviour == Behaviour::RateCaps) {
      // Runs before the rates are read from `table_`, so that changes that have fallen due are in
      // the answer.
      imu_gear_.apply_due(table_);
      core::RateCapabilities caps;
      for (const SimNode& n : table_.nodes) {
        for (const SimNodeType& t : table_.types) {
          if (t.type_id != n.type_id) continue;
          for (const SimResource& s : t.resources) {
            if (s.behaviour == Behaviour::Stream && s.rate_controllable) {
              caps.entries.push_back(
                  {ResourceTable::full_path(n, s), static_cast<std::uint16_t>(s.rate_hz)});
            }
          }
        }
      }
      w.raw(core::compact_to_bytes(caps));
    } else if (auto plant_value =
                   plant_ && h.target_id == 0 ? plant_->get(res->path, res->value) : std::nullopt) {
      w.raw(*plant_value);
    } else if (res->behaviour == Behaviour::CommDiag) {
      w.raw(comm_diag_value(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started_)
                                         .count()),
          options_));
    } else {
      w.raw(res->value);
    }
  }
  // `reply` itself is put off, so the answer is kept only once it is sent, and a retransmission in
  // the meantime is run as a new request. The header fields are captured by value because the
  // received frame is reused.
  if (late.count() > 0) {
    auto timer = std::make_shared<asio::steady_timer>(io_, late);
    timer->async_wait([this, timer, sink, type = h.msg_type, session = h.session_id, seq = h.seq,
                       node = h.target_id, payload = w.take()](std::error_code ec) mutable {
      if (!ec) reply(sink, type, session, seq, node, std::move(payload));
    });
    return;
  }
  reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, w.take());
}

// Checks the request, then offers the write to each part of the device in turn. The first that
// takes it ends the search; `set_reply` handles what is left.
void Engine::on_set(const core::Frame& f, const Sink& sink) {
  const auto& h = f.header;
  wire::Reader r(f.payload());
  r.u8();
  // The ids of a SET have a fixed width of two bytes, where GET, SUB and PUB use varints.
  r.le16();
  auto rid = r.le16();
  auto body = r.rest();
  SimResource* res = rid ? table_.find(h.target_id, *rid) : nullptr;
  std::uint16_t status = 0;
  if (h.session_id != session_ || session_ == 0) {
    status = 17;
  } else if (res == nullptr) {
    status = 3;
  } else if ((res->access & (kSet | kExec)) == 0) {
    status = 4;
  }
  if (status != 0) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(status));
    return;
  }
  // The write gets no reply at all, as if the device had left the link.
  if (dropped_write(h.target_id, *res)) return;
  if (plant_ && h.target_id == 0) {
    // An empty result means that the plant does not handle this path, and the search goes on. The
    // plant stands for node 0 only.
    if (auto status = plant_->set(res->path, body)) {
      reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(*status));
      return;
    }
  }
  if (auto admin = admin_.set(*res, body)) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, std::move(*admin));
    return;
  }
  if (auto flash = flash_.set(*res, body)) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, std::move(*flash));
    return;
  }
  if (auto answer = upgrade_ ? upgrade_->set(*res, body) : std::nullopt) {
    // An answer without a reply means that the request was taken but stays unanswered on purpose.
    // It must still end here and not fall through to the ring or the table.
    if (answer->reply) {
      reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, std::move(*answer->reply),
            answer->late);
    }
    return;
  }
  if (auto status = ring_ ? ring_->set(*res, body) : std::nullopt) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(*status));
    return;
  }
  reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, set_reply(h.target_id, *res, body));
}

// Carries out a write by the behaviour of its resource and builds the payload. A body that cannot
// be decoded gets status 14 and changes nothing.
std::vector<std::uint8_t> Engine::set_reply(std::uint16_t node, SimResource& res,
                                            std::span<const std::uint8_t> body) {
  wire::Writer w;
  switch (res.behaviour) {
    case Behaviour::Echo:
      w.raw(prefix(0));
      // Three body bytes AA BB CC come back as 00 00 00 03 AA BB CC: the prefix, the length, the
      // bytes.
      w.varint(body.size()).raw(body);
      break;
    case Behaviour::RateRequest:
      w.raw(rate_request_reply(body));
      break;
    case Behaviour::BatchModes:
      if (auto answer = batch_mode_reply(body, res.value)) {
        // A call's reply: the bytes behind their length, as for any call.
        w.raw(prefix(0)).varint(answer->size()).raw(*answer);
      } else {
        w.raw(prefix(14));
      }
      break;
    case Behaviour::Inject: {
      auto inject = core::compact_decode<core::HmsErrorInject>(body);
      if (!inject) {
        w.raw(prefix(14));
        break;
      }
      // A `hold_ms` of 0 leaves the end time empty. The fault list is what the HmsCodes and
      // DiagFrame streams build their messages from.
      InjectedFault fault{inject->component_id, inject->code, std::nullopt};
      if (inject->hold_ms != 0) {
        fault.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(inject->hold_ms);
      }
      faults_.push_back(fault);
      trace("{\"fault_injected\":" + std::to_string(inject->code) + "}");
      w.raw(prefix(0));
      break;
    }
    case Behaviour::ClearFaults:
      faults_.clear();
      w.raw(prefix(0));
      break;
    case Behaviour::DeviceAction:
      w.raw(prefix(run_device_action(res, body, [this](const std::string& line) { trace(line); })));
      break;
    case Behaviour::Tactile:
      w.raw(prefix(tactile_.set(node, res, [this](const std::string& line) {
        trace(line);
        if (plant_) plant_->record(line);  // the fingertips' zeroing, in the command log
      })));
      break;
    case Behaviour::NativeRate:
      w.raw(prefix(imu_gear_.set(res, body)));
      break;
    case Behaviour::FingertipInfo:
      w.raw(prefix(info_records_.ask(body)));
      break;
    default:
      // Replaces the stored value, which a later GET returns unless another source answers for
      // that resource.
      res.value.assign(body.begin(), body.end());
      w.raw(prefix(0));
      break;
  }
  return w.take();
}

// Grants a stream rate. Refusals are 14 for a body that cannot be decoded, 9 for a path that is no
// stream, 3 for a fixed rate and 12 for one listed in `refuse_rate`.
std::vector<std::uint8_t> Engine::rate_request_reply(std::span<const std::uint8_t> body) {
  wire::Writer w;
  auto request = core::compact_decode<core::RateRequest>(body);
  if (!request) return prefix(14);
  const std::string* path = &request->path;
  const std::uint16_t* hz = &request->hz;
  auto found = table_.find_path(*path);
  if (!found || found->second->behaviour != Behaviour::Stream) {
    w.raw(prefix(9));
  } else if (!found->second->rate_controllable) {
    w.raw(prefix(3));
  } else if (std::find(options_.refuse_rate.begin(), options_.refuse_rate.end(), *path) !=
             options_.refuse_rate.end()) {
    trace(fmt::format(R"({{"rate_refused":"{}"}})", *path));
    w.raw(prefix(12));  // device busy
  } else {
    // 0 asks for the stream's native rate, as does anything above it.
    const unsigned native = found->second->rate_hz;
    // With a native rate of 100, a request for 250 is granted 100, one for 30 gets 30 and one for
    // 0 gets 100.
    const unsigned granted = *hz == 0 ? native : std::min<unsigned>(*hz, native);
    // `schedule` reads this at each frame, so a running stream keeps the deadline it is waiting
    // for and takes the new rate with the one after. The rate is kept by path and also holds for
    // later subscriptions.
    rates_[*path] = granted;
    trace(fmt::format(R"({{"rate_request":"{}","hz":{}}})", *path, granted));
    if (!options_.rate_log.empty()) {
      // Appended and closed per request, so a test reads every line the moment it is taken.
      if (std::FILE* log = std::fopen(options_.rate_log.c_str(), "a")) {
        std::fprintf(log, "%s %u %u\n", path->c_str(), unsigned{*hz}, granted);
        std::fclose(log);
      }
    }
    // The client gets the granted rate, which may differ from the one it asked for.
    w.raw(prefix(0)).raw(core::compact_to_bytes(static_cast<std::uint16_t>(granted)));
  }
  return w.take();
}

void Engine::on_sub(const core::Frame& f, const Sink& sink) {
  const auto& h = f.header;
  wire::Reader r(f.payload());
  r.u8();
  auto req_seq = r.varint16();
  auto rid = r.varint16();
  SimResource* res = rid ? table_.find(h.target_id, *rid) : nullptr;
  if (h.session_id != session_ || session_ == 0) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(17));
    return;
  }
  if (res == nullptr || res->behaviour != Behaviour::Stream) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(3));
    return;
  }
  // Streams and publications draw their ids from one counter, so a CANCEL needs only the id to
  // find either.
  const std::uint16_t id = next_stream_++;
  Stream& s = streams_[id];
  s.id = id;
  s.node = h.target_id;
  // A pointer into `table_`, as in a publication: the resources must not move while a stream is
  // open.
  s.resource = res;
  s.sink = sink;
  s.timer = std::make_unique<asio::steady_timer>(io_);
  s.path = [&] {
    for (const SimNode& n : table_.nodes) {
      if (n.node_id == s.node) return ResourceTable::full_path(n, *res);
    }
    return res->path;
  }();
  // Null when the options say nothing about this topic; users of the knobs test for that.
  s.knobs = options_.topic(s.path);
  s.started = std::chrono::steady_clock::now();
  // The first deadline is counted from here, so the first frame comes one period after the
  // subscription.
  s.due = s.started;
  wire::Writer w;
  w.raw(prefix(0)).varint(req_seq.value_or(0)).varint(id).varint(0);
  // Handed over before the timer starts, so that the reply with the stream id is queued ahead of
  // the first frame.
  reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, w.take());
  schedule(s);
}

// Lets the client publish to a resource. The node comes from the payload, not from the header as
// with SUB, and the resource must allow publishing.
void Engine::on_pub(const core::Frame& f, const Sink& sink) {
  const auto& h = f.header;
  wire::Reader r(f.payload());
  r.u8();
  auto req_seq = r.varint16();
  auto rid = r.varint16();
  auto node = r.varint16();
  SimResource* res = rid && node ? table_.find(*node, *rid) : nullptr;
  if (h.session_id != session_ || session_ == 0) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(17));
    return;
  }
  if (res == nullptr || (res->access & kPub) == 0) {
    reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(3));
    return;
  }
  const std::uint16_t id = next_stream_++;
  publications_[id] = Publication{id, res};
  wire::Writer w;
  w.raw(prefix(0)).varint(req_seq.value_or(0)).varint(id).varint(0);
  reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, w.take());
}

void Engine::on_cancel(const core::Frame& f, const Sink& sink) {
  const auto& h = f.header;
  wire::Reader r(f.payload());
  r.u8();
  r.varint16();
  auto id = r.varint16();
  // Stays 9 when the id cannot be read or belongs to neither a stream nor a publication.
  std::uint16_t status = 9;
  if (id) {
    if (auto it = streams_.find(*id); it != streams_.end()) {
      it->second.timer->cancel();
      // Traced before the erase, which destroys the counts.
      trace_counts("stream_end", it->second);
      streams_.erase(it);
      status = 0;
    } else if (publications_.erase(*id) != 0) {
      status = 0;
    }
  }
  reply(sink, h.msg_type, h.session_id, h.seq, h.target_id, prefix(status));
}

// Takes a message that the client publishes, whole or in fragments, and passes it on once
// complete. Malformed frames are ignored without a reply.
void Engine::on_stream_in(const core::Frame& f) {
  wire::Reader r(f.payload());
  if (f.header.msg_type == MsgType::STREAM_DATA) {
    // Fixed widths here, two and eight bytes, whereas the fragments below carry the same two
    // fields as varints.
    auto id = r.le16();
    auto ts = r.le64();
    if (!id || !ts) return;
    published(*id, r.rest());
    return;
  }
  auto id = r.varint16();
  auto ts = r.varint();
  auto total_len = r.varint(5);
  auto offset = r.varint(5);
  auto index = r.varint16();
  auto total = r.varint16();
  if (!id || !ts || !total_len || !offset || !index || !total || *index >= *total) return;
  // Keyed by stream and timestamp, so fragments of different messages may arrive mixed. All
  // fragments of one message must carry the same timestamp.
  Incoming& in = incoming_[{*id, *ts}];
  in.total_len = static_cast<std::uint32_t>(*total_len);
  in.total = *total;
  auto rest = r.rest();
  in.parts[*index].assign(rest.begin(), rest.end());
  // A repeated fragment overwrites its own entry and does not count twice: of 3 parts, the
  // arrivals 0, 2, 2 make two entries and the message keeps waiting for part 1.
  if (in.parts.size() < in.total) return;
  std::vector<std::uint8_t> message;
  for (auto& [i, part] : in.parts) message.insert(message.end(), part.begin(), part.end());
  // Erased only after the parts are copied into `message`, as `in` refers to the erased entry.
  incoming_.erase({*id, *ts});
  published(*id, message);
}

// Traces each message with its hash, so that a test can compare it with what it sent. An unknown
// stream id is traced as well, with "known" false, but never reaches the plant.
void Engine::published(std::uint16_t stream, std::span<const std::uint8_t> message) {
  const auto publication = publications_.find(stream);
  const bool known = publication != publications_.end();
  // The schema is compared besides the path, so that the plant gets only messages declared in the
  // format it reads.
  if (plant_ && known && publication->second.resource->path == "joint_command" &&
      publication->second.resource->schema_id == id_of<core::JointCommandFrame>) {
    plant_->joint_command(message);
  }
  trace(fmt::format(R"({{"pub":{},"len":{},"fnv":{},"known":{}}})", stream, message.size(),
                    fnv1a(message), known));
}

// Arms the timer for the next frame. At least 1 Hz is assumed, which keeps the division below from
// dividing by zero; 100 Hz gives a period of 10000 µs.
void Engine::schedule(Stream& s) {
  const unsigned hz = std::max(1u, rates_[s.path]);
  const auto period = std::chrono::microseconds(1'000'000 / hz);
  // Deadlines one period apart, so the rate holds however long a frame takes to send; a
  // stream left far behind (a busy machine) starts again from now instead of bursting.
  const auto now = std::chrono::steady_clock::now();
  // With a period of 10 ms, a stream due 50 ms ago catches up frame by frame, while one due 150 ms
  // ago starts again 10 ms from now.
  s.due = s.due + period < now - 10 * period ? now + period : s.due + period;
  s.timer->expires_at(s.due);
  // The handler captures the id, not the stream, which may be erased before it runs; the lookup
  // then finds nothing and the chain ends.
  const std::uint16_t id = s.id;
  s.timer->async_wait([this, id](std::error_code ec) {
    if (ec) return;
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // After a false no timer is armed, but the stream stays in `streams_`, so a CANCEL for it
    // still succeeds.
    if (emit(it->second)) schedule(it->second);
  });
}

void Engine::trace_counts(const char* event, const Stream& s) {
  trace(fmt::format(R"({{"{}":"{}","stream":{},"sent":{},"dropped":{}}})", event, s.path, s.id,
                    s.sent, s.dropped));
}

// Tells whether the stream sends, holds or stops at this moment, measured in milliseconds since it
// was subscribed.
Engine::KnobStep Engine::knob_step(Stream& s) {
  if (s.knobs == nullptr) return KnobStep::Send;
  const auto at =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - s.started)
                                          .count());
  if (s.knobs->stop_at_ms && at >= *s.knobs->stop_at_ms) {
    trace_counts("stream_stopped", s);
    return KnobStep::Stop;
  }
  // A gap is a start and a length: {500, 200} holds back frames from 500 ms up to but not
  // including 700 ms. The start is widened first so that the sum cannot overflow a narrower type.
  const bool in_gap = std::any_of(s.knobs->gaps.begin(), s.knobs->gaps.end(), [at](const auto& g) {
    return at >= g.first && at < static_cast<unsigned long long>(g.first) + g.second;
  });
  // Only a change is traced, one line at each end of a gap instead of one per held frame.
  if (in_gap != s.paused) {
    s.paused = in_gap;
    trace_counts(in_gap ? "stream_paused" : "stream_resumed", s);
  }
  return in_gap ? KnobStep::Hold : KnobStep::Send;
}

// Builds and sends the stream's next message. Returns true to keep the timer going, also when
// nothing was sent, and false to let the stream end.
bool Engine::emit(Stream& s) {
  if (options_.never_reply) return true;
  // Held frames do not advance the counter, so the sequence goes on without a gap after a pause.
  if (const KnobStep step = knob_step(s); step != KnobStep::Send) return step == KnobStep::Hold;
  const std::uint64_t ts = unix_time_us();
  const auto power_on_s = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count());
  if (const auto step = param_faults_.next_stream_message();
      step != ParamFaults::StreamStep::Send) {
    // Silences the whole device: with `never_reply` set, `deliver` and every stream stop sending
    // from here on.
    if (step == ParamFaults::StreamStep::GoSilent) options_.never_reply = true;
    return true;
  }
  // Taken after the checks above, so that a message skipped there uses up no number.
  const std::uint32_t seq = s.counter++;
  std::vector<std::uint8_t> message;
  switch (s.resource->stream) {
    case StreamKind::Realtime:
      if (plant_) {
        // The plant's frames carry their own sequence, whichever subscription sends them.
        for (auto& m : plant_->realtime_messages(ts)) send_stream_message(s, seq, ts, std::move(m));
        return true;
      }
      message = param_faults_.realtime_message(seq, ts);
      break;
    case StreamKind::HmsCodes:
      message = hms_codes_message(seq, ts, faults_, power_on_s);
      break;
    case StreamKind::DiagFrame:
      message = diag_frame_message(seq, ts, faults_, power_on_s);
      break;
    case StreamKind::FingertipData: {
      if (options_.fingertip_images) {
        message = fingertip_data_message(seq, ts);
        break;
      }
      std::size_t finger = 0;
      // Finds the finger from the path. The search ends at the last finger, which therefore also
      // stands for a path that matches none.
      while (finger + 1 < std::size(kFingers) &&
             s.resource->path != fmt::format("fingertip/{}/data", kFingers[finger])) {
        ++finger;
      }
      message = fingertip_force_message(finger, seq, ts, digest_changed(), options_.invalid_frames);
      break;
    }
    case StreamKind::DeviceLog:
      // The log frames carry milliseconds: 1700000 µs are sent as 1700.
      message = options_.deferred_log ? deferred_log_frame(ts / 1000, sim_log_packet(seq))
                                      : sim_log_frame(seq, ts / 1000);
      break;
    case StreamKind::TelemetryEvents:
      message = telemetry_events_message(seq, ts, power_on_s);
      break;
    case StreamKind::MtbdPeriods:
      message = mtbd_period_message(seq, ts, power_on_s);
      break;
    case StreamKind::EmfRaw:
    case StreamKind::GloveImu:
    case StreamKind::GloveTactile:
    case StreamKind::GloveZones: {
      // Created by the first glove stream that sends and shared by all of them. If its data cannot
      // be read, only the asking stream stops, and another one tries again.
      if (!glove_) {
        auto glove = GloveSim::create(options_);  // read once at start: cannot fail but by a race
        if (!glove) {
          std::fprintf(stderr, "ovix-sim: %s\n", glove.error().c_str());
          return false;  // the stream stops
        }
        glove_ = std::move(*glove);
      }
      const auto kind = s.resource->stream;
      message = kind == StreamKind::EmfRaw     ? glove_->emf_message(seq, ts)
                : kind == StreamKind::GloveImu ? glove_->imu_message(s.resource->path, seq, ts)
                : kind == StreamKind::GloveTactile
                    ? glove_->tactile_message(seq, ts, options_.glove_tactile_values)
                    : glove_->zones_message(seq, ts);
      break;
    }
    case StreamKind::FingertipInfoChunk: {
      auto answer = info_records_.push();
      if (!answer) return true;  // nothing asked
      message = std::move(*answer);
      break;
    }
    case StreamKind::UpgradeStatus: {
      auto status = upgrade_ ? upgrade_->push() : std::nullopt;
      if (!status) return true;  // held back
      message = std::move(*status);
      break;
    }
    default:
      message = stream_message(s.resource->stream, seq, ts);
      break;
  }
  const bool fault_stream =
      s.resource->stream == StreamKind::HmsCodes || s.resource->stream == StreamKind::DiagFrame;
  // Cuts every second fault message, those with an odd sequence, to 3 bytes. The frame around it
  // is encoded as usual, so the damage shows only when the message itself is decoded.
  if (options_.broken_fault_frames && fault_stream && seq % 2 == 1 && message.size() > 3) {
    message.resize(3);
  }
  send_stream_message(s, seq, ts, std::move(message));
  return true;
}

// Sends one message whole or in fragments, after the topic's drops and the counting.
void Engine::send_stream_message(Stream& s, std::uint32_t seq, std::uint64_t ts,
                                 std::vector<std::uint8_t> message) {
  // `counter` is already one past the number `emit` took: with `drop_every` at 5, the messages
  // with the numbers 4, 9 and 14 are left out.
  if (s.knobs != nullptr && s.knobs->drop_every != 0 && s.counter % s.knobs->drop_every == 0) {
    ++s.dropped;  // built and counted, never sent: the receiver sees a sequence gap
    return;
  }
  // Both count messages, not frames: a message in three fragments adds one.
  ++s.sent;
  ++frames_sent_[s.path];
  if (options_.trace_sends) {
    std::fputs(fmt::format(R"({{"sent":"{}","seq":{},"ts_us":{}}})"
                           "\n",
                           s.path, seq, ts)
                   .c_str(),
               stdout);
    std::fflush(stdout);
  }
  if (message.size() <= kWholeLimit) {
    wire::Writer w;
    w.varint(s.id).varint(ts).raw(message);
    send(s.sink, wire::encode(MsgType::STREAM_DATA, session_, 0, s.node, w.bytes()));
    return;
  }
  // Rounded up: 3000 bytes make 3 fragments of 1024, 1024 and 952 bytes.
  const std::size_t count = (message.size() + kFragmentData - 1) / kFragmentData;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * kFragmentData;
    const std::size_t end = std::min(message.size(), start + kFragmentData);
    wire::Writer w;
    // Each fragment repeats the stream id and timestamp, which tie it to its message, and gives
    // its offset and index, so that the receiver can place it in any order.
    w.varint(s.id).varint(ts).varint(message.size()).varint(start).varint(i).varint(count);
    w.raw(std::span(message).subspan(start, end - start));
    frames.push_back(wire::encode(MsgType::STREAM_FRAGMENT, session_, static_cast<std::uint32_t>(i),
                                  s.node, w.bytes()));
  }
  // Reversed, the last and usually shorter fragment comes first, which a receiver must not take
  // for the start of the message.
  if (options_.reorder_fragments) std::reverse(frames.begin(), frames.end());
  for (auto& frame : frames) {
    // The copy goes first, because the next line moves the frame away.
    if (options_.duplicate_fragments) send(s.sink, frame);
    send(s.sink, std::move(frame));
  }
}

// Returns true when the write is to vanish, and the caller then sends nothing. The device also
// leaves the link for good: streams end and later requests stay unanswered.
bool Engine::dropped_write(std::uint16_t node, const SimResource& res) {
  if (!param_faults_.drops_writes()) return false;
  for (const SimNode& n : table_.nodes) {
    if (n.node_id != node || !param_faults_.drops_write(ResourceTable::full_path(n, res))) continue;
    trace(fmt::format(R"({{"dropped_write":"{}"}})", ResourceTable::full_path(n, res)));
    options_.never_reply = true;  // off the link from here on
    stop_streams();
    return true;
  }
  return false;
}

// Ends every stream with a trace of its final counts. A handler that was already queued when its
// timer was cancelled looks up its id and finds the map empty.
void Engine::stop_streams() {
  for (auto& [id, s] : streams_) {
    s.timer->cancel();
    trace_counts("stream_end", s);
  }
  streams_.clear();
}

}  // namespace ovix::sim
