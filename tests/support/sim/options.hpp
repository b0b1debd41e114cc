#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ovix::sim {

/// A fault code held on one joint of the hand (its realtime frames carry it).
struct JointFault {
  std::uint8_t nid = 0;
  std::uint16_t code = 0;
};

/// Which device the simulator plays.
enum class Kind : std::uint8_t { Glove, Hand2 };

/// Where a rebooted device comes back (device_admin.hpp): at its saved address and port, at
/// the address it ran at before, or not at all.
enum class RebootTo : std::uint8_t { Saved, Old, Never };

/// How one stream of the device behaves over time (--topic-* options): its rate, pauses, an
/// end, and frames left out. Times count from the stream's subscription.
struct TopicKnobs {
  std::string path;                 ///< the stream's full path ("realtime_stream", "glove/tactile")
  std::optional<unsigned> rate_hz;  ///< its native rate instead of the table's
  /// (from ms, for ms): nothing sent during each window, the frame counter held (a pause).
  std::vector<std::pair<unsigned, unsigned>> gaps;
  std::optional<unsigned> stop_at_ms;  ///< nothing sent from this time on
  unsigned drop_every = 0;  ///< every Nth frame is counted but not sent (a sequence gap); 0: none
};

/// How the firmware upgrade goes wrong on the device (upgrade.hpp); all off by default.
struct UpgradeFaults {
  std::optional<unsigned> drop_chunk;  ///< drop-chunk:N: the first request of chunk N is lost
  std::optional<unsigned> lose_chunk;  ///< lose-chunk:N: every request of chunk N is lost
  std::optional<unsigned> fail_chunk;  ///< fail-chunk:N: every request of chunk N is refused
  bool no_erasing = false;             ///< no-erasing: the Erasing state is never pushed
  bool early_ready = false;            ///< early-ready: the erase ends after 300 ms
  bool drop_while_erasing = false;     ///< drop-while-erasing: a restart halfway through the erase
  /// erase-lost: a restart halfway through the erase that the erase does not survive: the
  /// device comes back idle with nothing erased (chunks then meet an invalid state).
  bool erase_lost = false;
  /// restart-while-processing: a restart halfway through processing the whole image, before
  /// it is installed: the device comes back idle on the firmware it ran.
  bool restart_while_processing = false;
  std::optional<std::uint16_t> erase_fail;    ///< erase-fail:CODE: the erase ends Failed
  std::optional<std::uint16_t> process_fail;  ///< fail:CODE: the processing ends Failed
  bool idle_forever = false;                  ///< idle-forever: Idle after the transfer, for good
  bool silent_after_transfer = false;         ///< silent-after-transfer: no answer after the image
  bool no_reboot = false;                     ///< no-reboot: Completed without a reboot
  /// last-chunk-late:MS: the answer to the image's last chunk leaves MS ms late (the device
  /// processes the image meanwhile).
  unsigned last_chunk_late_ms = 0;
};

/// The device's telemetry ring (telemetry_ring.hpp): --telemetry-ring BYTES turns it on (with
/// the telemetry resources); --ring-fault NAME[:N], repeatable, sets the faults.
struct RingOptions {
  bool enabled = false;
  std::uint32_t bytes = 0;     ///< the snapshot's byte count (a partial record at the end is zeros)
  std::size_t head_size = 20;  ///< head:N: the head has N bytes
  unsigned foreign = 0;        ///< foreign:N: N window replies echo the next window instead
  unsigned invalidate = 0;     ///< invalidate:N: the first N window replies say 0xFE (new snapshot)
  bool offset_out = false;     ///< offset-out: every window reply is 0xFD
  bool device_error = false;   ///< device-error: every window reply is 0xFF
  bool no_echo = false;        ///< no-echo: windows in the plain form (0x00, data)
  unsigned slow_ms = 0;        ///< slow:MS: each window is answered MS late
  std::vector<std::uint32_t> bad_markers;  ///< marker:I: record I carries the marker 23
};

/// The bundle path of the second-generation hand (upgrade.hpp).
struct BundleOptions {
  bool full_hand = false;         ///< --full-hand: offer "full_hand_upgrade"
  std::string reply = "ok";       ///< --bundle-reply TEXT: the reply to a bundle target
  std::uint16_t refuse_code = 0;  ///< --bundle-refuse CODE: "slave_upgrade_error" after a refusal
  /// --slave-failed B:N:CODE: a failed node record in "slave_upgrade_status", repeatable.
  std::vector<std::array<std::uint16_t, 3>> failed_nodes;
  std::vector<unsigned> offline_bits;  ///< --node-offline BIT: a joint node off the bus
};

/// The rollback of the second-generation hand (upgrade.hpp); --rollback turns it on.
struct RollbackOptions {
  bool enabled = false;
  /// --backup X.Y.Z: the other slot holds a valid image of this version (an upgrade leaves the
  /// slot it replaced valid as well).
  std::optional<std::array<std::uint8_t, 3>> backup;
  /// --rollback-fault NAME, repeatable: modules-fail (the module rollback ends failed, with the
  /// --slave-failed records), modules-idle (modules switch but report idle), modules-refused
  /// (the modules' command answered with status 17, no session, and not taken), modules-lost
  /// (the modules' command and each copy of it lost on the way: no answer, not taken),
  /// modules-quiet (the modules switch at once, their status stays idle with none done, and
  /// slave_rollback_status stays unset), modules-part (as modules-quiet, but only the thumb's
  /// and the index's modules switch), modules-late (the status stays idle for 9 s, past the
  /// host's grace, then the modules roll back as usual), stale-bits (slave_rollback_status
  /// reports every joint module from the start, as an earlier rollback left it),
  /// modules-unlisted (once the modules were told, the first targeted one is left out of
  /// slave_version),
  /// short-status (the first module status is 3 bytes), master-same, master-state, master-bytes
  /// (the master detail after the switch keeps its slot, shows the new slot's state 2, or changes a
  /// kept byte), slave-missing, slave-twice, slave-same (the first targeted module is left out of
  /// the versions after, listed twice, or keeps its slot).
  std::vector<std::string> faults;
  /// --health-after LIST: the health bytes after the master switch, one a read, the last
  /// repeated; 6 and 7 reboot the device once more. Default 1.
  std::vector<std::uint8_t> health_after = {1};
  /// --rollback-freeze STEP:MS: the hand freezes for MS milliseconds (it answers and sends
  /// nothing, then goes on where it was): at the master's command (master: the command is taken,
  /// its reply never sent), at the modules' command (modules-command: likewise), at the first
  /// status poll of the modules' step (modules: that poll unanswered) or at the first read of
  /// the online joints once the modules rolled back (joints: that read unanswered).
  std::optional<std::pair<std::string, unsigned>> freeze;

  bool has(std::string_view fault) const {
    for (const auto& f : faults) {
      if (f == fault) return true;
    }
    return false;
  }
};

/// How the glove's raw frames go wrong (--glove-fault NAME[:A[:B]], repeatable): what the
/// doctor's EMF and tactile checks are there to find.
struct GloveFaults {
  /// taxel-high:ROW:COL: the taxel reads 1.0 in every tactile frame (a jammed film).
  std::vector<std::pair<unsigned, unsigned>> taxels_high;
  std::vector<unsigned> dead_rows;    ///< dead-row:ROW: every taxel of the row reads 0
  std::vector<unsigned> frozen_rows;  ///< frozen-row:ROW: the row keeps its first frame's values
  /// dead-rx:FINGER:ROW: that receiver row of the finger's amplitude matrix reads 0.
  std::vector<std::pair<unsigned, unsigned>> dead_rx;
  /// dead-tx:FINGER:COL: that transmitter column of the finger's amplitude matrix reads 0.
  std::vector<std::pair<unsigned, unsigned>> dead_tx;
  std::vector<unsigned> dead_fingers;  ///< dead-finger:FINGER: all nine amplitudes read 0
  unsigned short_emf_every = 0;        ///< short-emf:N: every Nth EMF frame is one value short
  unsigned short_tactile_every = 0;    ///< short-tactile:N: every Nth tactile frame is one short

  bool any() const {
    return !taxels_high.empty() || !dead_rows.empty() || !frozen_rows.empty() || !dead_rx.empty() ||
           !dead_tx.empty() || !dead_fingers.empty() || short_emf_every != 0 ||
           short_tactile_every != 0;
  }
};

/// One record of a scripted flash log (flash_log.hpp).
struct FlashRecord {
  std::uint64_t timestamp_ms = 0;
  std::uint64_t level = 2;
  std::string target;
  std::string message;
};

/// The device's flash log (flash_log.hpp); --flash-log turns it on.
struct FlashLogOptions {
  /// --flash-log window|chunk|chunk-no-echo: the protocol; empty: no flash log.
  std::string protocol;
  std::vector<FlashRecord> records;  ///< --flash-records FILE
  /// --flash-fault NAME[:N], repeatable: not-ready:N (the record state, N reads), busy:N (N
  /// window replies), foreign:N (N replies echo another offset), restart:N (the log restarts
  /// under the reader N times, at its second window or chunk), refuse (0xFD, kind 2), storage
  /// (0xFF, kind 3, or state 3 with the record window), no-flash (state 2), malformed (a reply
  /// of a bad shape), empty-ok (a chunk of status 1 without data), unknown-status (0x42).
  std::vector<std::pair<std::string, unsigned>> faults;
  /// --flash-kv NS:KEY=VALUE, repeatable: the key-values; the others are not found.
  std::vector<std::array<std::uint32_t, 3>> kv;
  bool kv_resources = false;  ///< serve the key-value resources (with --flash-log or --flash-kv)
};

/// How the second-generation hand's plant misbehaves (--hand-fault NAME[:A[:B]], repeatable):
/// what the thumb-opposition test's safety layer is there to catch. "ms" counts from the first
/// joint command the hand received; a fault without it holds from the start.
struct HandFaults {
  struct Timed {
    unsigned joint = 0;
    std::optional<unsigned> after_command_ms;
  };
  struct Code {
    unsigned joint = 0;
    std::uint16_t code = 0;
    std::optional<unsigned> after_command_ms;
  };
  bool enabled_at_start = false;  ///< enabled-at-start
  unsigned disable_fails = 0;     ///< disable-fails:N: the first N motor_disable fail
  unsigned estop_fails = 0;       ///< estop-fails:N: the first N emergency_stop fail
  /// reenable:ACTION:MS: Enabled again MS after the first successful ACTION.
  std::optional<std::pair<std::string, unsigned>> reenable;
  bool duplicate_seq = false;  ///< duplicate-seq: each frame after a repeat of the one before
  bool reorder_seq = false;    ///< reorder-seq: frames in swapped pairs
  std::optional<std::uint32_t> seq_start;  ///< seq-start:S
  std::optional<std::string> frame_id;     ///< frame-id:TEXT
  std::optional<Timed>
      duplicate_nid;  ///< duplicate-nid[:MS]: joint 19's entry carries joint 0's nid
  std::optional<Timed> nan_position;         ///< nan-position:J[:MS]
  std::optional<Timed> missing_joint;        ///< missing-joint:J[:MS]
  std::optional<unsigned> feedback_stop_ms;  ///< feedback-stop:MS: the realtime stream stops
  std::vector<Code> error_codes;             ///< error-code:J:CODE[:MS]
  std::vector<unsigned> no_reach;            ///< no-reach:FINGER (1-4): its pad stops 15 mm short
  bool mit_params_19 = false;  ///< mit-params-19: GETs answer 19 entries until a write
  /// write-fails:PATH[:N]: the Nth SET of PATH (from 1, default 1) is refused.
  std::vector<std::pair<std::string, unsigned>> write_fails;
  /// readback-mismatch:PATH[:N]: the Nth SET of PATH (default 2) is acknowledged, not stored.
  std::vector<std::pair<std::string, unsigned>> readback_mismatch;
  unsigned action_delay_ms = 0;  ///< action-delay:MS: SET replies come this late
  unsigned enable_delay_ms = 0;  ///< enable-delay:MS: motor_enable takes effect this late

  bool any() const {
    return enabled_at_start || disable_fails || estop_fails || reenable || duplicate_seq ||
           reorder_seq || seq_start || frame_id || duplicate_nid || nan_position || missing_joint ||
           feedback_stop_ms || !error_codes.empty() || !no_reach.empty() || mit_params_19 ||
           !write_fails.empty() || !readback_mismatch.empty() || action_delay_ms || enable_delay_ms;
  }
};

/// Parses one --hand-fault value into `faults`; false when it names no fault or its values are bad.
bool parse_hand_fault(const std::string& text, HandFaults& faults);

/// How the simulator is started and how it misbehaves. Faults are off by default.
struct SimOptions {
  /// "IP:PORT" to bind for UDP (port 0 picks a free one); empty with `pty`.
  std::string bind = "127.0.0.1:0";
  /// Serve over a pseudo-terminal instead of UDP; the ready line names the terminal's path.
  bool pty = false;
  Kind kind = Kind::Glove;
  std::string sn;  ///< serial number; "SIM-GLOVE-0001" or "SIM-HAND-0001" when empty
  std::uint8_t fw[3] = {2, 8, 0};
  std::uint8_t protocol_version = 0x01;  ///< third byte of the HELLO reply prefix
  /// Print one JSON line per received frame and per published message on standard output.
  bool trace = false;
  /// Print one JSON line per stream frame sent: its stream's path, sequence number and
  /// timestamp_us (for benches that match what arrives elsewhere with what was sent).
  bool trace_sends = false;

  /// Drop a session that sent no heartbeat for this long, as a device does (none: never).
  std::optional<unsigned> session_timeout_ms;
  /// Once the first session closes, another host holds the device for this long (as a process
  /// that took it exclusively would): every HELLO is refused with status 19 meanwhile.
  std::optional<unsigned> held_after_close_ms;

  // Faults.
  std::vector<int> drop_first_reply;  ///< request types whose first reply is not sent
  /// (request type, n): the n-th reply to that type (from 1) is not sent.
  std::vector<std::pair<int, unsigned>> drop_reply;
  bool never_reply = false;  ///< receive everything, answer nothing
  /// --run-copies: a retransmitted copy of a request answered already is run again as a new
  /// request, and its new answer sent (by default it gets the kept answer and is not run).
  bool run_copies = false;
  unsigned bad_crc_every = 0;               ///< corrupt the CRC of every Nth frame sent (0: never)
  unsigned bad_stream_crc_every = 0;        ///< the same, counting stream data frames only
  std::optional<int> wrong_reply_type_for;  ///< answer this request type with a wrong type
  std::optional<int> status_for;            ///< answer this request type with `status_value`
  std::optional<int> reply_type_for;  ///< answer this request type with message type `reply_type`
  int reply_type = 0;
  bool typed_resources = false;  ///< add the "typed" node (one resource per payload encoding)
  bool device_layer = false;     ///< add the SDK device layer's resources (device_layer.hpp)
  bool telemetry = false;        ///< add the device telemetry resources (telemetry_source.hpp)
  /// --deferred-log: no "log_format"; the "log" stream sends deferred-formatting frames of the
  /// simulated firmware's log table (device_log.hpp), as firmware of the compact log does.
  bool deferred_log = false;
  FlashLogOptions flash;
  bool no_upgrade_count = false;  ///< --no-upgrade-count: the hand has no "upgrade_count"
  RingOptions ring;               ///< the telemetry ring (with `telemetry`)
  /// The "device_mode" byte: the device layer serves it (0 when not given); without the device
  /// layer the telemetry resources serve it only when given.
  std::optional<std::uint8_t> device_mode;
  std::uint16_t status_value = 0;
  std::optional<unsigned> silent_after;  ///< stop answering after N received frames
  bool reorder_fragments = false;        ///< send the fragments of a message last first
  bool duplicate_fragments = false;      ///< send every fragment twice
  unsigned reply_delay_ms = 0;           ///< delay every reply by this long
  unsigned get_delay_ms = 0;             ///< delay replies to GET requests by this long (added)
  // Capability paging faults (node-type pages).
  std::optional<unsigned> page_total;   ///< announce this total count (pages past the table empty)
  unsigned page_index_skew = 0;         ///< answer with the asked page index plus this
  bool short_capability_reply = false;  ///< answer node-type requests with a 2-byte payload
  // Serial line faults (with `pty`).
  /// Zenoh mode (hand only): firmware below 2.7 that speaks the session protocol itself, on
  /// "unix/127.0.0.1:7447" of the scouting group; DISCOVER replies announce port 7447.
  bool zenoh = false;
  // Network settings and restart (device_admin.hpp).
  /// "ip_address", "data_port" and "reboot" (on with --net-admin or --discovery-bind).
  bool net_admin = false;
  std::string discovery_bind;  ///< "IP:PORT" of a second socket that answers DISCOVER; empty: none
  unsigned reboot_ms = 2500;   ///< how long a reboot keeps the device silent
  RebootTo reboot_to = RebootTo::Saved;
  // Firmware upgrade (upgrade.hpp; --upgrade turns it on).
  bool upgrade = false;
  std::uint8_t upgrade_to[3] = {2, 9, 0};  ///< --upgrade-to X.Y.Z: the version a new image boots
  /// --upgrade-to image: a new image boots the version in its bytes 4 to 6 (after "XIVO").
  bool upgrade_to_image = false;
  unsigned erase_ms = 2500;   ///< --erase-ms: how long the erase of a slot takes
  unsigned process_ms = 600;  ///< --process-ms: how long the device processes a whole image
  /// --upgrade-capability N: offer "upgrade_capability" with this poll-failure limit.
  std::optional<std::uint32_t> upgrade_capability_polls;
  UpgradeFaults upgrade_faults;         ///< --upgrade-fault NAME[:N], repeatable
  bool upgrade_status_resource = true;  ///< --no-upgrade-status: leave "upgrade_status" out
  BundleOptions bundle;
  RollbackOptions rollback;
  bool serial_noise = false;  ///< noise, false magic bytes and oversized false headers
                              ///< before frames
  unsigned serial_chunk = 0;  ///< write frames in pieces of this many bytes (0: whole)
  // Parameter and topic commands (param_faults.hpp).
  std::vector<JointFault> joint_faults;          ///< --joint-fault NID:CODE, repeatable
  std::optional<std::string> drop_on_set;        ///< drop off the link during a SET of this path
  std::optional<unsigned> streams_silent_after;  ///< stream messages sent before streams stop
  /// Stream messages sent before the device falls silent altogether (no stream, no answer).
  std::optional<unsigned> silent_after_streamed;
  unsigned realtime_hz = 100;  ///< native rate of the hand's realtime stream (--realtime-hz)
  /// --hand-plant (with the device layer): the hand's joints are a simulated plant that takes
  /// the motor actions, MIT gains, effort limits and joint commands (plant_hand.hpp); its
  /// realtime frames carry the wrist frame id, one sequence, the status words and currents.
  bool hand_plant = false;
  HandFaults hand_faults;  ///< --hand-fault NAME[:A[:B]]...
  /// --command-log FILE: one JSON line per write, read, action and joint command of the plant.
  std::string command_log;
  // Fingertip tactile modules of the hand (tactile.hpp), with the device layer.
  std::vector<std::uint8_t> tactile_offline;  ///< --tactile-offline FINGER: fingers off the bus
  unsigned tactile_pending_ms = 60;           ///< how long a status query's answer stays pending
  bool tactile_online_resource = true;        ///< --no-tactile-online: only "node_online" tells
  /// --fingertip-images: the fingertip data streams carry camera image chunks instead of the
  /// force payloads their info records lay out.
  bool fingertip_images = false;
  // How the viewer's data go wrong (all off by default).
  /// --type-code N: the device type code the device announces instead of its kind's.
  std::optional<std::uint8_t> type_code;
  bool no_rate_control = false;  ///< --no-rate-control: no stream's rate can be changed
  /// --invalid-frames: realtime frames carry no joint, fingertip payloads are a byte short.
  bool invalid_frames = false;
  /// --digest-change-ms MS: from this time after the start on, the fingertip info records and
  /// data frames carry other digests.
  std::optional<unsigned> digest_change_ms;
  bool no_fingertips = false;  ///< --no-fingertips: the device layer without fingertip streams
  std::vector<std::uint8_t> tactile_wrong_model;  ///< --tactile-wrong-model FINGER: the other model
  std::vector<std::uint8_t>
      tactile_never_settle;                ///< --tactile-never-settle FINGER: calibrates for good
  std::vector<std::uint8_t> tactile_busy;  ///< --tactile-busy FINGER: calibrating from the start
  bool imu_gear_never = false;  ///< --imu-gear-never: a new "rate/imu_native" is never applied
  /// --broken-fault-frames: every other "hms_codes" and "diag_frame" message is cut to 3 bytes.
  bool broken_fault_frames = false;
  /// Streams with --topic-rate, --topic-gap, --topic-stop or --topic-drop-every; one per path.
  std::vector<TopicKnobs> topics;
  /// --exit-after-ms: the process ends by itself this long after it started.
  std::optional<unsigned> exit_after_ms;

  /// The knobs of the stream at `path`, or null.
  const TopicKnobs* topic(const std::string& path) const;
  // The glove's hand (glove.hpp), with the device layer.
  std::string glove_script;  ///< --glove-script FILE: a scripted session (else the relaxed wave)
  /// --glove-session NAME: a built-in scripted session ("calibration": the six hand-model
  /// calibration poses, held in turn, for the glove's side); never with --glove-script.
  std::string glove_session;
  std::string glove_truth;  ///< --glove-truth FILE: the truth of every EMF frame and IMU reading
  unsigned glove_tactile_values = 744;  ///< --glove-tactile-values N: values per tactile frame
  /// --emf-spatial-calib: the glove serves `emf_spatial_calib_data` and measures with it.
  bool emf_spatial_calib = false;
  /// --glove-hand-side TEXT: what the glove's "hand_side" answers instead of its side's name.
  std::optional<std::string> glove_hand_side;
  GloveFaults glove_faults;  ///< --glove-fault NAME[:A[:B]]...
  /// --glove-no-palm-imu: the glove has no "imu_raw/palm" stream.
  bool glove_no_palm_imu = false;
  /// --glove-clock-jump AT_S:BY_S: from AT_S seconds of the session on, the stamps of the
  /// glove's EMF, IMU and tactile frames run BY_S seconds ahead (its clock jumped); the hand's
  /// motion goes on as scripted.
  std::optional<std::pair<double, double>> glove_clock_jump;
  /// --glove-emf-delay-ms MS: each EMF frame leaves MS milliseconds after the instant it
  /// measures and is stamped with (the IMU frames leave at once).
  unsigned glove_emf_delay_ms = 0;
  /// --refuse-rate PATH, repeatable: rate requests for the stream at this full path are
  /// refused (status 12, device busy).
  std::vector<std::string> refuse_rate;
  /// --rate-log FILE: every rate request a stream takes, one line each as it is taken:
  /// "PATH ASKED GRANTED" (rates in Hz; 0 asks for the stream's native rate).
  std::string rate_log;
  /// --refuse-get PATH, repeatable: every GET of the resource at this path is refused (status
  /// 12, device busy).
  std::vector<std::string> refuse_get;
  /// --refuse-get-after PATH:N, repeatable: the GETs of the resource at this path after its
  /// first N are refused (status 12), so that a reader further down a sequence meets the
  /// refusal.
  std::vector<std::pair<std::string, unsigned>> refuse_get_after;
  /// --refuse-get-once PATH:N, repeatable: the one GET of the resource at this path that
  /// follows its first N is refused (status 12); the later ones are answered again.
  std::vector<std::pair<std::string, unsigned>> refuse_get_once;
  /// --refuse-get-until-sent PATH:STREAM:N, repeatable: the GETs of the resource at PATH are
  /// refused (status 12) until N frames of the stream STREAM have been sent, so that what a
  /// host samples by those GETs (the hand's communication snapshot) is missing from the first
  /// frames it receives.
  struct RefuseUntilSent {
    std::string path;
    std::string stream;
    unsigned frames = 0;
  };
  std::vector<RefuseUntilSent> refuse_get_until_sent;
  /// The script's side, once read: it overrides the serial number's.
  std::optional<bool> glove_right;
};

/// Reads the command line (without the program name). Errors name the offending argument.
Result<SimOptions, std::string> parse_options(const std::vector<std::string>& args);

/// The usage text printed for --help and after a command-line error.
const char* usage();

/// The device's side, 1 left or 2 right, from the side letter of its serial number (the
/// fourth character: 'J' left and 'K' right; a glove's 'E' left and 'F' right too); right when
/// the serial number names none.  A glove's script may name the side instead.
std::uint8_t side_code(const SimOptions& options);

}  // namespace ovix::sim
