/*
 * Keeps what the telemetry sources know about each connected device and turns incoming frames and
 * count tables into reports. A source registers first; later calls find its entry by serial and
 * stamp, update it and return a report when there is one. Without a matching entry they return an
 * empty result. Each of the four maps has its own mutex, held while a callback runs, so a callback
 * must not call back into the same map. Both fault-interval sources share one state type and one
 * closing rule, but differ in which codes they count.
 */
#include "sdk/telemetry/device_source/registries.hpp"

#include <map>
#include <mutex>
#include <string>

#include "base/log/log.hpp"
#include "core/catalog/fault_codes.hpp"
#include "sdk/faults/error_codes.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kMtbdTarget = "ovix_sdk::telemetry::device_source::mtbd";
// Bit 0 of this value is clear, just as in the healthy state 0, so code that tests only that bit
// would take a device without frames for a healthy one.
constexpr std::uint8_t kNoFrame = 2;

// One process-wide map of `Entry` (which has a `token`), with the stamp rule of registration.
// The maps are never destroyed: a device's close is reported from the hub runtime, which may
// still run while the process exits.
template <class Entry>
class StampedMap {
 public:
  // `make` runs under the lock, and only when the registration wins, so a refused one builds
  // nothing.
  template <class Make>
  void register_entry(std::string_view serial, std::uint64_t token, Make make) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(serial);
    // An equal stamp is refused as well, so registering twice for one connection keeps the state
    // gathered so far. With 9 stored, 3 and 9 change nothing and 10 replaces the entry.
    if (found != entries_.end() && found->second.token >= token) return;
    // emplace leaves an existing key as it is, so the old entry has to go first.
    if (found != entries_.end()) entries_.erase(found);
    entries_.emplace(std::string(serial), make());
  }
  /// `f(entry)` under the lock when the serial's entry has `token`; else `otherwise`.
  template <class F, class R = std::invoke_result_t<F, Entry&>>
  R with(std::string_view serial, std::uint64_t token, F f, R otherwise = R()) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(serial);
    // The stamp must match exactly: a caller with a newer stamp than the entry's is turned away
    // too, until it has registered.
    if (found == entries_.end() || found->second.token != token) return otherwise;
    return f(found->second);
  }
  // Goes by serial alone and removes the entry whatever its stamp.
  void erase(std::string_view serial) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(serial); found != entries_.end()) entries_.erase(found);
  }
  bool contains(std::string_view serial) {
    std::lock_guard lock(mutex_);
    return entries_.find(serial) != entries_.end();
  }

 private:
  std::mutex mutex_;
  // The transparent comparison lets find take a string_view without building a string for each
  // lookup.
  std::map<std::string, Entry, std::less<>> entries_;
};

// The fault-interval state of one device. `state` is 2 before the first frame, else bit 0
// says whether a fault was active in the last one.
struct IntervalState {
  std::uint64_t token = 0;
  std::uint8_t kind = 0;
  // Set by the first frame only; healthy time before it was not observed and is not counted.
  std::uint32_t first_power_on_s = 0;
  std::uint32_t power_on_s = 0;
  std::uint32_t power_on_total_s = 0;
  std::uint32_t last_fall_s = 0;
  std::uint8_t state = kNoFrame;
};

StampedMap<IntervalState>& mtbf_map() {
  static auto* map = new StampedMap<IntervalState>();
  return *map;
}
StampedMap<IntervalState>& mtbd_map() {
  static auto* map = new StampedMap<IntervalState>();
  return *map;
}

// Must run before the caller writes `state`: kNoFrame is what marks the first frame. In the other
// order first_power_on_s would stay 0, and a closing report could count time from before the first
// frame.
void take_times(IntervalState& s, std::uint32_t power_on_s, std::uint32_t total_s,
                std::uint32_t last_fall_s) {
  if (s.state == kNoFrame) s.first_power_on_s = power_on_s;
  s.power_on_s = power_on_s;
  s.power_on_total_s = total_s;
  s.last_fall_s = last_fall_s;
}

// Leaves the state untouched, so asking twice gives the same report; its error_codes stay empty
// because no fault ended the interval.
std::optional<FaultIntervalReport> closing_of(const IntervalState& s) {
  if (s.state == kNoFrame || (s.state & 0x01) != 0) return std::nullopt;
  // With a first frame at 100 s and the latest at 400 s, a fall at 250 gives 150 healthy seconds,
  // and a fall at 30 gives 300, counted from the first frame.
  const std::uint32_t since = std::max(s.last_fall_s, s.first_power_on_s);
  FaultIntervalReport report;
  // The values are unsigned: a fall time of 900 against a clock of 400 would wrap to a huge number
  // without this check.
  report.healthy_sec = s.power_on_s > since ? s.power_on_s - since : 0;
  report.active_min = s.power_on_total_s / 60;
  return report;
}

// A kind without a catalog gives null for every code, which callers treat as an unknown code.
const core::FaultCodeInfo* find_fault_code(std::uint8_t kind, std::uint16_t code) {
  if (kind == kHandReportKind) return core::find_hand_fault_code(code);
  if (kind == kGloveReportKind) return core::find_glove_fault_code(code);
  return nullptr;
}

// Rising MTBD codes that give no sample. The catalogs mark no code as excluded from reports,
// so a known code always counts; an unknown one is skipped when its low byte is 1.
bool mtbd_code_skipped(std::uint8_t kind, std::uint16_t code) {
  if (code == 0) return true;
  if (find_fault_code(kind, code) != nullptr) return false;
  // For example, the unknown code 0x7701 is skipped and 0x7702 counts.
  return (code & 0xFF) == 1;
}

// The entry owns the sending end of its queue, so removing or replacing the entry ends the
// triggers of the task that holds the receiver. `counts` has the last count seen per code, and
// `pending` holds the receiver until it is taken.
struct CodeCountEntry {
  std::uint64_t token = 0;
  std::uint8_t kind = 0;
  std::map<std::uint16_t, std::uint16_t> counts;
  base::channel::QueueSender<CodeCountTrigger> triggers;
  std::optional<CodeCountTriggers> pending;
};

// A handful of queued wake-ups is as good as many: the task reads once per burst.
constexpr std::size_t kTriggerCapacity = 8;

StampedMap<CodeCountEntry>& code_count_map() {
  static auto* map = new StampedMap<CodeCountEntry>();
  return *map;
}

struct DiagnosticsEntry {
  std::uint64_t token = 0;
  std::uint8_t kind = 0;
};

StampedMap<DiagnosticsEntry>& diagnostics_map() {
  static auto* map = new StampedMap<DiagnosticsEntry>();
  return *map;
}

}  // namespace

bool is_reportable_code(std::uint8_t kind, std::uint16_t code) {
  if (code == 0) return false;
  const core::FaultCodeInfo* info = find_fault_code(kind, code);
  // Levels matter here but not for MTBD samples: the hand's 0x0002, a Warning, is not reportable
  // here, yet gives a sample there.
  return info == nullptr || info->level != "Warning";
}

void register_mtbf_device(std::string_view serial, std::uint64_t token, std::uint8_t kind) {
  mtbf_map().register_entry(serial, token,
                            [&] { return IntervalState{.token = token, .kind = kind}; });
}

std::optional<MtbfReport> mtbf_on_codes_frame(std::string_view serial, std::uint64_t token,
                                              const core::HmsCodesFrame& frame) {
  return mtbf_map().with(serial, token, [&](IntervalState& s) -> std::optional<MtbfReport> {
    MtbfReport report;
    for (const auto& c : frame.codes) {
      if (is_reportable_code(s.kind, c.code)) {
        report.error_codes.push_back(format_error_code(s.kind, c.component_id, c.code));
      }
    }
    // The state is updated before the early return below, so frames that give no report still move
    // the clock and the fault state for the closing report.
    take_times(s, frame.power_on_s, frame.power_on_total_s, frame.last_fall_s);
    // Only reportable codes make the device faulty; a frame with nothing but warnings leaves it
    // healthy.
    s.state = report.error_codes.empty() ? 0 : 1;
    if (report.error_codes.empty() || !frame.fault_rising) return std::nullopt;
    report.healthy_sec = frame.fault_free_sec;
    report.active_min = frame.power_on_total_s / 60;
    return report;
  });
}

std::optional<MtbfReport> mtbf_closing_report(std::string_view serial, std::uint64_t token) {
  return mtbf_map().with(serial, token, [](IntervalState& s) { return closing_of(s); });
}

void register_mtbd_source(std::string_view serial, std::uint64_t token, std::uint8_t kind) {
  mtbd_map().register_entry(serial, token,
                            [&] { return IntervalState{.token = token, .kind = kind}; });
}

std::optional<MtbdReport> mtbd_on_period_frame(std::string_view serial, std::uint64_t token,
                                               const core::MtbdPeriodFrame& frame) {
  return mtbd_map().with(serial, token, [&](IntervalState& s) -> std::optional<MtbdReport> {
    take_times(s, frame.power_on_s, frame.power_on_total_s, frame.last_fall_s);
    // Follows the frame's active flag whatever the code, so a period whose rising edge gives no
    // sample still holds back the closing report.
    s.state = frame.active ? 1 : 0;
    if (!frame.rising) return std::nullopt;
    if (mtbd_code_skipped(s.kind, frame.rise_code)) {
      OVIX_LOG_DEBUG(
          kMtbdTarget,
          "{} MTBD rising edge at power_on_s={} carries no reportable code ({:#06x}), no sample",
          serial, frame.power_on_s, frame.rise_code);
      return std::nullopt;
    }
    MtbdReport report;
    report.error_codes.push_back(
        format_error_code(s.kind, frame.rise_component_id, frame.rise_code));
    report.healthy_sec = frame.free_sec;
    report.active_min = frame.power_on_total_s / 60;
    return report;
  });
}

std::optional<MtbdReport> mtbd_closing_report(std::string_view serial, std::uint64_t token) {
  return mtbd_map().with(serial, token, [](IntervalState& s) { return closing_of(s); });
}

void register_code_count_source(std::string_view serial, std::uint64_t token, std::uint8_t kind) {
  code_count_map().register_entry(serial, token, [&] {
    // Made inside the factory, so a refused registration leaves the running task's queue alone.
    auto [sender, receiver] = base::channel::make_queue<CodeCountTrigger>(kTriggerCapacity);
    CodeCountEntry entry{.token = token,
                         .kind = kind,
                         .counts = {},
                         .triggers = std::move(sender),
                         .pending = std::nullopt};
    entry.pending.emplace(std::move(receiver));
    return entry;
  });
}

bool code_count_source_for(std::string_view serial, std::uint64_t token) {
  return code_count_map().with(
      serial, token, [](CodeCountEntry&) { return true; }, false);
}

void signal_code_count(std::string_view serial, std::uint64_t token) {
  code_count_map().with(
      serial, token,
      [](CodeCountEntry& e) {
        (void)e.triggers.try_send(CodeCountTrigger{});  // full: a read is pending anyway
        return true;
      },
      false);
}

void forget_code_count_source(std::string_view serial) { code_count_map().erase(serial); }

std::optional<CodeCountTriggers> take_code_count_triggers(std::string_view serial,
                                                          std::uint64_t token) {
  return code_count_map().with(serial, token, [](CodeCountEntry& e) {
    std::optional<CodeCountTriggers> out;
    if (e.pending) {
      out.emplace(std::move(*e.pending));
      // Moving out of an optional leaves it engaged, so without the reset a second caller would be
      // handed a moved-from receiver.
      e.pending.reset();
    }
    return out;
  });
}

std::vector<CodeCountReport> code_count_reports(std::string_view serial, std::uint64_t token,
                                                const CodeCountTable& table) {
  return code_count_map().with(serial, token, [&](CodeCountEntry& e) {
    std::vector<CodeCountReport> out;
    for (const auto& [code, count] : table.counts) {
      // try_emplace keeps a count already stored, so `stored` still shows the earlier value for
      // the comparison below. If {0x2102: 3, 0x0002: 1} is followed by {0x2102: 3, 0x0002: 2},
      // only 0x0002 is reported the second time. A count that falls is a change as well, and a
      // code absent from the new table keeps its stored count.
      auto [stored, fresh] = e.counts.try_emplace(code, count);
      if (!fresh && stored->second == count) continue;
      stored->second = count;
      // Table entries name no component, so the code is formatted with component 0. Seconds become
      // whole minutes, rounded down: 7,260 gives 121.
      out.push_back({format_error_code(e.kind, 0, code), count, table.power_on_s / 60,
                     table.count_start_s / 60});
    }
    return out;
  });
}

void register_diagnostics_source(std::string_view serial, std::uint64_t token, std::uint8_t kind) {
  diagnostics_map().register_entry(serial, token, [&] { return DiagnosticsEntry{token, kind}; });
}

// True for an entry of any stamp, so it does not tell which connection registered it.
bool diagnostics_source_registered(std::string_view serial) {
  return diagnostics_map().contains(serial);
}

void unregister_diagnostics_source(std::string_view serial) { diagnostics_map().erase(serial); }

}  // namespace ovix::sdk
