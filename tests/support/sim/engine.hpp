#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/frame.hpp"
#include "device_admin.hpp"
#include "device_layer.hpp"
#include "flash_log.hpp"
#include "glove.hpp"
#include "native_rate.hpp"
#include "options.hpp"
#include "param_faults.hpp"
#include "plant_hand.hpp"
#include "resources.hpp"
#include "tactile.hpp"
#include "telemetry_ring.hpp"
#include "upgrade.hpp"

namespace ovix::sim {

/// From now on every engine of the process answers without the delays of --reply-delay-ms and
/// --get-delay-ms (the answers already delayed still come late). Safe from any thread.
void answer_promptly() noexcept;

/// The device protocol of the simulated device, independent of the transport: the front end
/// hands it every received frame together with a sink that reaches the frame's sender, and
/// the engine answers through that sink. Runs on one thread (its io_context's).
class Engine {
 public:
  using Sink = std::function<void(std::vector<std::uint8_t>)>;

  /// `port` and `ip` are what DISCOVER replies announce (0 and 0.0.0.0 over a terminal).
  Engine(asio::io_context& io, SimOptions options, std::uint16_t port, std::uint32_t ip);
  ~Engine();

  /// The device's network settings and restart; the front end sets its `on_back`.
  DeviceAdmin& admin() { return admin_; }
  /// After a restart at another address: what DISCOVER replies announce from now on.
  void moved_to(std::uint32_t ip, std::uint16_t port) {
    ip_ = ip;
    port_ = port;
  }

  /// Handles one received frame (bytes of one datagram, or one frame cut from a serial line).
  void handle(std::span<const std::uint8_t> frame, const Sink& reply);
  /// Called by the front end once the replies to what it handed over are sent, before it
  /// waits for more: the device's work that need not delay a reply.
  void after_replies();

 private:
  struct Stream {
    std::uint16_t id = 0;
    std::uint16_t node = 0;
    const SimResource* resource = nullptr;
    Sink sink;
    std::unique_ptr<asio::steady_timer> timer;
    std::uint32_t counter = 0;
    std::string path;                               ///< the resource's full path
    const TopicKnobs* knobs = nullptr;              ///< its --topic-* behaviour, or null
    std::chrono::steady_clock::time_point started;  ///< the subscription
    std::chrono::steady_clock::time_point due;      ///< the next frame's time
    std::uint64_t sent = 0;                         ///< data messages sent
    std::uint64_t dropped = 0;                      ///< messages left out by --topic-drop-every
    bool paused = false;                            ///< inside a --topic-gap
  };
  struct Publication {
    std::uint16_t id = 0;
    const SimResource* resource = nullptr;
  };
  struct Incoming {  // a published message arriving in fragments
    std::uint32_t total_len = 0;
    std::uint16_t total = 0;
    std::map<std::uint16_t, std::vector<std::uint8_t>> parts;
  };

  /// Sends the reply to a request after the reply delay, plus `late`; the answer to a request
  /// of the session is kept for a retransmitted copy of it (`answer_again`).
  void reply(const Sink& sink, core::MsgType request, std::uint32_t session, std::uint32_t seq,
             std::uint16_t node, std::vector<std::uint8_t> payload,
             std::chrono::milliseconds late = std::chrono::milliseconds(0));
  /// The sending of `reply`, with the faults of the answers (dropped, retyped, forced status).
  void deliver(const Sink& sink, core::MsgType request, std::uint32_t session, std::uint32_t seq,
               std::uint16_t node, std::vector<std::uint8_t> payload,
               std::chrono::milliseconds late);
  /// A retransmitted copy (flag bit 0) of a request of the session that was answered already is
  /// the same request: it gets that answer again, and is not run a second time (with
  /// --run-copies it is run again, as a device may). Whether `f` was answered so.
  bool answer_again(const core::Frame& f, const Sink& sink);
  /// Sends `frame` after the reply delay, plus `extra`.
  void send(const Sink& sink, std::vector<std::uint8_t> frame,
            std::chrono::milliseconds extra = std::chrono::milliseconds(0));
  void on_discover(const core::Frame& f, const Sink& sink);
  void on_hello(const core::Frame& f, const Sink& sink);
  void on_capability(const core::Frame& f, const Sink& sink);
  void on_get(const core::Frame& f, const Sink& sink);
  void on_set(const core::Frame& f, const Sink& sink);
  /// The reply to a SET of `res` on `node` that its behaviour answers (the device's parts, the
  /// upgrade, the flash log and the like, have had their turn).
  std::vector<std::uint8_t> set_reply(std::uint16_t node, SimResource& res,
                                      std::span<const std::uint8_t> body);
  /// The reply to a SET of "rate/request": the rate granted, or why none is.
  std::vector<std::uint8_t> rate_request_reply(std::span<const std::uint8_t> body);
  void on_sub(const core::Frame& f, const Sink& sink);
  void on_pub(const core::Frame& f, const Sink& sink);
  void on_cancel(const core::Frame& f, const Sink& sink);
  void on_stream_in(const core::Frame& f);
  void published(std::uint16_t stream, std::span<const std::uint8_t> message);
  void schedule(Stream& stream);
  /// What the stream's --topic-* knobs do to its next message now: send it, hold it (inside
  /// a gap, traced as it begins and ends) or stop the stream for good (traced).
  enum class KnobStep { Send, Hold, Stop };
  KnobStep knob_step(Stream& stream);
  /// Sends the stream's next message unless a knob holds it; false once it stopped for good.
  bool emit(Stream& stream);
  /// Sends one message of the stream (counted, traced, cut into fragments when large).
  void send_stream_message(Stream& stream, std::uint32_t seq, std::uint64_t timestamp_us,
                           std::vector<std::uint8_t> message);
  /// The trace line of the stream's counts: `event` is "stream_end", "stream_paused",
  /// "stream_resumed" or "stream_stopped".
  void trace_counts(const char* event, const Stream& stream);
  void stop_streams();
  bool dropped_write(std::uint16_t node, const SimResource& res);
  void trace(const std::string& line);
  void watch_session();
  /// Whether the fingertips' digests changed (--digest-change-ms) by now.
  bool digest_changed() const {
    return options_.digest_change_ms && std::chrono::steady_clock::now() - started_ >=
                                            std::chrono::milliseconds(*options_.digest_change_ms);
  }

  asio::io_context& io_;
  SimOptions options_;
  std::map<std::string, unsigned> gets_answered_;     // by path, for --refuse-get-after
  std::map<std::string, unsigned> gets_seen_once_;    // by path, for --refuse-get-once
  std::map<std::string, std::uint64_t> frames_sent_;  // by stream path, for --refuse-get-until-sent
  std::unique_ptr<GloveSim> glove_;   // the glove's hand, started by its first stream
  std::unique_ptr<PlantHand> plant_;  // the hand's joints, with --hand-plant
  ResourceTable table_;
  std::uint16_t port_;
  std::uint32_t ip_;
  std::uint32_t session_ = 0;
  std::uint32_t next_session_ = 0x1001;
  std::uint16_t next_stream_ = 1;
  std::uint64_t time_offset_us_ = 0;
  unsigned received_ = 0;
  unsigned sent_ = 0;
  std::uint64_t stream_sent_ = 0;  ///< stream data frames sent
  std::vector<int> dropped_once_;
  std::map<int, unsigned> replies_;  ///< replies to each request type so far, dropped ones included
  /// An answer given to a request of a session, for a retransmitted copy of the request.
  struct Answer {
    std::uint32_t session = 0;  ///< 0: none
    std::uint32_t seq = 0;
    core::MsgType request{};
    std::uint16_t node = 0;
    std::vector<std::uint8_t> payload;
    std::chrono::milliseconds late{0};
  };
  /// The latest answers, oldest overwritten first: far more than a client sends in the time it
  /// retransmits a request.
  std::array<Answer, 256> answers_{};
  std::size_t next_answer_ = 0;
  std::map<std::uint16_t, Stream> streams_;
  std::map<std::uint16_t, Publication> publications_;
  std::map<std::pair<std::uint16_t, std::uint64_t>, Incoming> incoming_;
  std::map<std::string, unsigned> rates_;  // full stream path -> current rate in Hz
  core::Frame received_frame_;             ///< the datagram being handled, decoded in place
  std::chrono::steady_clock::time_point last_heartbeat_{};
  std::chrono::milliseconds session_lease_{0};  ///< heartbeat interval x miss count of the HELLO
  /// Until when another host holds the device (`held_after_close_ms`); taken once.
  std::optional<std::chrono::steady_clock::time_point> held_by_other_until_;
  std::unique_ptr<asio::steady_timer> session_watch_;  // with `session_timeout_ms`
  std::vector<InjectedFault> faults_;                  // held on "hms_codes" and "diag_frame"
  ParamFaults param_faults_{options_};  // joint fault codes, dropped write, silent streams
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  DeviceAdmin admin_{io_, options_, ip_, port_};  // saved/running address, reboot
  std::unique_ptr<UpgradeDevice> upgrade_;        // firmware slots, with --upgrade
  FlashLog flash_{options_};                      // the flash log and its key-values
  std::unique_ptr<TelemetryRing> ring_;           // the telemetry ring, with --telemetry-ring
  TactileModules tactile_{options_};              // fingertip modules' calibration and status
  FingertipInfoRecords info_records_{
      [this] { return digest_changed(); }};  // fingertip info answers
  NativeRateGear imu_gear_{options_};        // "rate/imu_native" and the "imu" stream
};

}  // namespace ovix::sim
