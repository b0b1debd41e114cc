/*
 * Turns a device's "control_mode" parameter into a stream of JSON records, through one coroutine
 * that sleeps until the stop, a write notification or a tick wakes it. A wake first records the
 * epoch change or the event that caused it, then empties the waiting notifications and, unless
 * paused, takes a snapshot with a GET on a separate thread. Records are built by
 * `new_timeline_record`, which numbers them from the shared state, and leave through `write`,
 * which discards those that no longer fit the pause flag or the epoch. A snapshot gets its modes
 * only when no write could have overlapped its read.
 */
#include "recording/control_mode_timeline.hpp"

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <utility>
#include <variant>

#include "base/channel/oneshot.hpp"
#include "base/json/write.hpp"
#include "base/thread_name.hpp"
#include "core/schema/types.hpp"
#include "recording/channel_recorder.hpp"

namespace ovix::recording {
namespace {

using base::json::Object;
using base::json::Value;
using Notifications = base::channel::BroadcastReceiver<sdk::ParamObservationEvent>;

// The schema below repeats this number as its literal `minItems` and `maxItems`, so the two have
// to change together.
constexpr std::size_t kJoints = 20;

// A null `mode` marks a code without a name and makes the snapshot "partial"; a null `unit` beside
// a name, as for "Off", does not.
struct ModeName {
  const char* mode;
  const char* unit;
};
// By code; codes 3, 4 and from 6 on have none.
constexpr std::array<ModeName, 6> kModes = {{{"Off", nullptr},
                                             {"MIT", "A"},
                                             {"Position", "N*m"},
                                             {nullptr, nullptr},
                                             {nullptr, nullptr},
                                             {"MIT_V2", "N*m"}}};

// A default `Value` is JSON null, so giving the array its size is enough.
Value nulls() { return Value(base::json::Array(kJoints)); }

// `Abandoned` leaves the switch and shares the final return with a value outside the enumeration.
// Without a default label, compilers can still warn when a new kind is not handled.
const char* notification_kind(sdk::ParamObservationKind kind) {
  switch (kind) {
    case sdk::ParamObservationKind::Started:
      return "write_started";
    case sdk::ParamObservationKind::Succeeded:
      return "write_succeeded";
    case sdk::ParamObservationKind::Failed:
      return "write_failed";
    case sdk::ParamObservationKind::Abandoned:
      break;
  }
  return "write_aborted";
}

class TimelineTask {
 public:
  TimelineTask(ControlModeTimeline timeline, std::unique_ptr<Ticker> ticker)
      : t_(std::move(timeline)), ticker_(std::move(ticker)), last_epoch_(t_.initial_epoch) {}

  asio::awaitable<Result<void, RecorderError>> run() {
    namespace ex = asio::experimental;
    for (;;) {
      // Every race of the task on the recording's strand (`recording_strand`).
      // One flat group of channel operations: only the winner takes an item (see the encoder),
      // each bound to this coroutine's executor (a group's handler has none of its own).
      const auto executor = co_await asio::this_coro::executor;
      const auto bound = [&executor] { return asio::bind_executor(executor, ex::deferred); };
      auto woke = co_await ex::make_parallel_group(t_.stop.async_wait(bound()),
                                                   t_.notifications.async_recv(bound()),
                                                   ticker_->ticks().async_recv(bound()))
                      .async_wait(ex::wait_for_one(), asio::use_awaitable);
      // Asked before the winner is looked at: the stop ends the task even when a notification or a
      // tick completed first.
      if (t_.stop.is_cancelled()) co_return ok();
      auto& notification = std::get<2>(woke);
      // A receive that lost the race completes with `Cancelled`; a value or another error means it
      // really finished. When a tick wins, `notified` is false and control falls through to the
      // snapshot.
      const bool notified =
          notification || notification.error().code != base::channel::ChannelErrc::Cancelled;
      const std::uint64_t epoch = t_.epoch->load();
      // An epoch change takes precedence over the notification that may have caused the wake: that
      // event is not recorded, and the new subscription leaves behind what still waited in the old
      // receiver. `last_epoch_` has to be updated before `write`, which would otherwise discard
      // the "epoch_changed" record as out of date.
      if (epoch != last_epoch_) {
        last_epoch_ = epoch;
        t_.notifications = t_.observation->subscribe();
        co_await write(new_timeline_record(t_, "epoch_changed", "uncertain", now_unix_ns()));
      } else if (notified) {
        if (notification) {
          co_await write(notification_record(*notification));
        } else if (notification.error().code == base::channel::ChannelErrc::Lagged) {
          // The receiver fell behind and lost events; the record marks the hole in the timeline,
          // and the task goes on.
          co_await write(new_timeline_record(t_, "gap", "uncertain", now_unix_ns()));
        } else {
          co_return ok();  // the notification channel closed
        }
      }
      // `write` also returns when the stop fires while it waits for room, so the stop is asked
      // again before more work begins.
      if (t_.stop.is_cancelled()) co_return ok();
      // Events that are already waiting get their records, and lower sequence numbers, before the
      // snapshot that follows them.
      co_await drain_notifications();
      // The drain above runs during a pause too: its records are discarded by `write`, but the
      // events do not pile up until the resume.
      if (t_.paused->load()) continue;
      // Snapshot.
      const auto before = t_.observation->write_state();
      const std::uint64_t read_started = now_unix_ns();
      auto codes = co_await read_control_mode();
      if (!codes) co_return ok();  // the stop won the race
      const std::uint64_t read_finished = now_unix_ns();
      const auto after = t_.observation->write_state();
      // Writes seen during the read are recorded ahead of the snapshot. The record is built after
      // this, because building it takes the next sequence number.
      co_await drain_notifications();
      // "unavailable" is the starting value and stays when the GET fails or returns the wrong
      // number of joints.
      Object record = new_timeline_record(t_, "snapshot", "unavailable", read_finished);
      // Replaces the revision that `new_timeline_record` read with the one compared below, since a
      // write may have moved it in the meantime.
      record.insert("write_revision", Value(after.revision));
      record.insert("read_started_ns", Value(read_started));
      record.insert("read_finished_ns", Value(read_finished));
      // Revision 4 before and 5 after means a write landed during the read. Equal revisions are
      // not enough: a write in flight at either end may or may not be in the codes. The last test
      // covers a wall clock set back during the read.
      if (before.revision != after.revision || before.in_flight != 0 || after.in_flight != 0 ||
          read_finished < read_started) {
        record.insert("status", Value("uncertain"));
      } else if (*codes) {
        apply_control_modes(record, (*codes)->joints);
      }
      co_await write(std::move(record));
    }
  }

 private:
  static Result<void, RecorderError> ok() { return {}; }

  // The time and the revision are those of the event itself, not of the moment it is recorded,
  // which can be later when records wait for room.
  Object notification_record(const sdk::ParamObservationEvent& event) {
    Object record =
        new_timeline_record(t_, notification_kind(event.kind), "uncertain", event.time_ns);
    record.insert("write_revision", Value(event.seq));
    record.insert("path", Value(event.path ? *event.path : std::string()));
    return record;
  }

  // Every notification already waiting, until none is or the stop fired.
  asio::awaitable<void> drain_notifications() {
    // The stop is asked in each round because `write` may have returned on account of it. After a
    // lag the loop goes on with the events that are left; on an empty or closed channel it
    // returns, and a closed one is then met by the next race in `run`.
    while (!t_.stop.is_cancelled()) {
      auto next = t_.notifications.try_recv();
      if (next) {
        co_await write(notification_record(*next));
      } else if (next.error().code == base::channel::ChannelErrc::Lagged) {
        co_await write(new_timeline_record(t_, "gap", "uncertain", now_unix_ns()));
      } else {
        co_return;
      }
    }
  }

  // The device's GET of "control_mode" on a thread of its own, racing the stop: none when the
  // stop won, else the GET's outcome (a thread left behind by the stop ends with its GET).
  asio::awaitable<std::optional<Result<core::ControlModeVec, sdk::SdkError>>> read_control_mode() {
    using namespace asio::experimental::awaitable_operators;
    // No structured binding inside a coroutine (see recorder.cpp).
    auto slot = base::channel::make_oneshot<Result<core::ControlModeVec, sdk::SdkError>>();
    auto& rx = slot.second;
    // The GET blocks, so it must not run on the coroutine's executor. The thread owns its device
    // handle and the sending end, and so needs nothing of this task when the stop leaves it
    // behind; the result of the send is ignored because the receiver may be gone by then.
    std::thread([device = t_.device, tx = std::move(slot.first)]() mutable {
      base::name_this_thread("control-mode-get");
      (void)tx.send(device.get<core::ControlModeVec>("control_mode"));
    }).detach();
    auto woke = co_await (t_.stop.async_wait() || rx.async_recv(asio::use_awaitable));
    if (woke.index() == 0) co_return std::nullopt;
    auto& got = std::get<1>(woke);
    // The sender went away without a value. This is reported as a failed GET, so the snapshot
    // stays "unavailable" and the task continues.
    if (!got)
      co_return Result<core::ControlModeVec, sdk::SdkError>(fail(sdk::SdkError::disconnected()));
    co_return std::move(*got);
  }

  // Hands the record to the `FrameBuffer`, waiting for room and racing the stop; discarded
  // while paused or when the epoch moved since it was built.
  asio::awaitable<void> write(Object record) {
    using namespace asio::experimental::awaitable_operators;
    // `last_epoch_` is what the task last noticed and `epoch` is the live value; if they differ,
    // the record belongs to a recording that has been left, and the next wake writes
    // "epoch_changed".
    if (t_.paused->load() || t_.epoch->load() != last_epoch_) co_return;
    std::uint64_t publish = 0;
    // Read out here because the next statement moves the record into the payload. It makes the
    // frame's publish time equal to the record's own timestamp.
    if (const Value* ts = record.find("timestamp_ns"); ts && ts->is_number()) {
      publish = ts->as_number().as_u64().value_or(0);
    }
    // While the send waits for room, the loop takes no notifications; they gather in the receiver,
    // and an overrun there shows up later as a "gap" record.
    RecordedFrame frame{base::json::to_compact(Value(std::move(record))), last_epoch_,
                        now_unix_ns(), publish, t_.channel_id};
    (void)co_await (t_.stop.async_wait() ||
                    t_.frames.async_send(std::move(frame), asio::use_awaitable));
  }

  // Has to stay ahead of `last_epoch_`, whose initializer reads `initial_epoch` from it.
  ControlModeTimeline t_;
  std::unique_ptr<Ticker> ticker_;
  std::uint64_t last_epoch_;
};

}  // namespace

ControlModeTimeline ControlModeTimeline::create(sdk::OvixDevice device, std::uint16_t channel_id,
                                                FrameSender frames, PausedFlag paused,
                                                RecordingEpoch epoch, StopToken stop) {
  auto [observation, receiver] = device.param_observers().observe_parameter("control_mode");
  // Loaded before `epoch` is moved into the state below.
  const std::uint64_t initial = epoch->load();
  // The values follow the order in which the fields are declared. The literal 0 is `sequence`,
  // which is raised before use, so the first record carries 1.
  return ControlModeTimeline{std::move(device),
                             std::move(observation),
                             std::move(receiver),
                             std::move(frames),
                             std::move(paused),
                             std::move(epoch),
                             std::move(stop),
                             0,
                             initial,
                             channel_id};
}

const std::string& control_mode_timeline_schema() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string text = [] {
    auto integer = [] { return Value::object({{"type", "integer"}}); };
    auto string = [] { return Value::object({{"type", "string"}}); };
    auto joints = [](Value items) {
      return Value::object(
          {{"type", "array"}, {"minItems", 20}, {"maxItems", 20}, {"items", std::move(items)}});
    };
    Value properties = Value::object({
        {"format_version", Value::object({{"const", 1}})},
        {"clock", Value::object({{"const", "host_unix_ns"}})},
        {"resource", Value::object({{"const", "control_mode"}})},
        {"timestamp_ns", Value::object({{"type", "integer"}, {"minimum", 0}})},
        {"sequence", integer()},
        {"write_revision", integer()},
        {"capture_epoch", integer()},
        {"read_started_ns", integer()},
        {"read_finished_ns", integer()},
        {"kind", string()},
        {"status", string()},
        {"device_sn", string()},
        {"path", string()},
        {"modes", joints(Value::object(
                      {{"enum", Value::array({Value(), "Off", "MIT", "Position", "MIT_V2"})}}))},
        {"effort_units", joints(Value::object({{"enum", Value::array({Value(), "A", "N*m"})}}))},
    });
    // With `additionalProperties` false, a member newly added to the records has to be listed in
    // `properties` as well, or the records stop matching their schema. The `required` names keep
    // the order written here, unlike object members.
    Value schema = Value::object({
        {"$schema", "http://json-schema.org/draft-07/schema#"},
        {"title", "ControlModeTimelineV1"},
        {"type", "object"},
        {"required", Value::array({"format_version", "clock", "timestamp_ns", "kind", "status",
                                   "modes", "effort_units"})},
        {"additionalProperties", false},
        {"properties", std::move(properties)},
    });
    return base::json::to_compact(schema);
  }();
  return text;
}

base::json::Object new_timeline_record(ControlModeTimeline& timeline, std::string_view kind,
                                       std::string_view status, std::uint64_t timestamp_ns) {
  // Raised when a record is built, not when it is sent, so a record discarded by `write` leaves a
  // hole in the numbers.
  ++timeline.sequence;
  Object record;
  record.insert("capture_epoch", Value(timeline.epoch->load()));
  record.insert("clock", Value("host_unix_ns"));
  record.insert("device_sn", Value(timeline.device.serial_number()));
  record.insert("effort_units", nulls());
  record.insert("format_version", Value(1));
  record.insert("kind", Value(std::string(kind)));
  record.insert("modes", nulls());
  record.insert("resource", Value("control_mode"));
  record.insert("sequence", Value(timeline.sequence));
  record.insert("status", Value(std::string(status)));
  record.insert("timestamp_ns", Value(timestamp_ns));
  // The revision at this moment; snapshots and write events replace it with their own.
  record.insert("write_revision", Value(timeline.observation->write_state().revision));
  return record;
}

void apply_control_modes(base::json::Object& record, const std::vector<std::uint8_t>& codes) {
  if (codes.size() != kJoints) return;
  std::vector<Value> modes(kJoints), units(kJoints);
  bool all_named = true;
  for (std::size_t i = 0; i < kJoints; ++i) {
    // The size check keeps a code such as 9 from reading past the six entries; codes 3 and 4 are
    // inside the table but have no name. Both kinds leave nulls for the joint.
    const ModeName name = codes[i] < kModes.size() ? kModes[codes[i]] : ModeName{nullptr, nullptr};
    if (name.mode) {
      modes[i] = Value(name.mode);
    } else {
      all_named = false;
    }
    if (name.unit) units[i] = Value(name.unit);
  }
  // Codes beginning 0, 1, 2 give the modes "Off", "MIT", "Position" and the units null, "A",
  // "N*m"; one unnamed joint among the 20 is enough for "partial".
  record.insert("modes", Value(std::move(modes)));
  record.insert("effort_units", Value(std::move(units)));
  record.insert("status", Value(all_named ? "ok" : "partial"));
}

asio::awaitable<Result<void, RecorderError>> run_control_mode_timeline(
    ControlModeTimeline timeline, std::unique_ptr<Ticker> ticker) {
  // The task lives in this coroutine's frame, and `run` works on it after each suspension.
  // Awaiting it here keeps it alive; handing its awaitable straight to the caller would leave it
  // pointing at a destroyed object.
  TimelineTask task(std::move(timeline), std::move(ticker));
  co_return co_await task.run();
}

}  // namespace ovix::recording
