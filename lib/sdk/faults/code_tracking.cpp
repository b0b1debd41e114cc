/*
 * Keeps two process-wide registries, each behind its own mutex. The first maps a serial to the
 * codes active in its latest frame: a connection registers with its tag, then passes in each frame
 * and gets back the codes that were not active before. Calls with another tag are ignored, so a
 * late frame from an old connection cannot disturb the current one. The second maps a device name
 * to a shared set of codes with expiry times, which has its own lock and outlives its registry
 * entry while someone holds it.
 */
#include "sdk/faults/code_tracking.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "sdk/faults/error_codes.hpp"

namespace ovix::sdk {
namespace {

struct TrackingEntry {
  std::uint64_t connection_tag = 0;
  std::uint8_t prefix = 0;
  std::set<CodePair> active;
};

struct TrackingRegistry {
  std::mutex mutex;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, TrackingEntry, std::less<>> entries;
};

TrackingRegistry& tracking() {
  static TrackingRegistry* registry = new TrackingRegistry;  // used until the process ends
  return *registry;
}

struct RaisedRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SdkRaisedCodes>, std::less<>> entries;
};

// Never deleted either, so a thread still running at process exit does not meet a destroyed mutex.
RaisedRegistry& raised() {
  static RaisedRegistry* registry = new RaisedRegistry;
  return *registry;
}

}  // namespace

void register_code_tracking(std::string_view serial, std::uint64_t connection_tag,
                            std::uint8_t device_prefix) {
  auto& r = tracking();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(serial);
  // An equal tag also leaves the entry alone: registering the same connection twice keeps its
  // active set, and codes already reported are not reported again.
  if (it != r.entries.end() && it->second.connection_tag >= connection_tag) return;
  r.entries[std::string(serial)] = TrackingEntry{connection_tag, device_prefix, {}};
}

void forget_code_tracking(std::string_view serial) {
  auto& r = tracking();
  std::lock_guard lock(r.mutex);
  if (auto it = r.entries.find(serial); it != r.entries.end()) r.entries.erase(it);
}

std::optional<CodeActivations> new_code_activations(std::string_view serial,
                                                    std::uint64_t connection_tag,
                                                    const core::HmsCodesFrame& frame, bool cut,
                                                    std::size_t limit) {
  auto& r = tracking();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(serial);
  if (it == r.entries.end() || it->second.connection_tag != connection_tag) return std::nullopt;
  auto& entry = it->second;
  auto transitions = code_transitions(entry.active, frame.codes, true,
                                      cut ? limit : std::numeric_limits<std::size_t>::max(),
                                      frame.truncated_components, true);
  // Stored before the early return below, so a frame that only clears codes still counts.
  // Otherwise a code that cleared and came back would not be seen as new.
  entry.active = std::move(transitions.active);
  if (transitions.activated.empty()) return std::nullopt;
  CodeActivations out;
  // Whole minutes, rounded down: 59 s gives 0.
  out.power_on_minutes = frame.power_on_s / 60;
  for (const auto& [component, code] : transitions.activated) {
    auto text = format_error_code(entry.prefix, component, code);
    if (std::find(out.codes.begin(), out.codes.end(), text) == out.codes.end()) {
      out.codes.push_back(std::move(text));
    }
  }
  return out;
}

void SdkRaisedCodes::raise(std::uint8_t component, std::uint16_t code, Clock::time_point expires) {
  std::lock_guard lock(mutex_);
  for (auto& [entry, until] : codes_) {
    if (entry.component_id == component && entry.code == code) {
      // The new expiry replaces the old one even when it is earlier: a 10 s raise after `hold`
      // ends the code in 10 s. Updating in place keeps one entry per component and code.
      until = expires;
      return;
    }
  }
  codes_.push_back({{component, code}, expires});
}

void SdkRaisedCodes::clear(std::uint8_t component, std::uint16_t code) {
  std::lock_guard lock(mutex_);
  std::erase_if(codes_, [&](const auto& c) {
    return c.first.component_id == component && c.first.code == code;
  });
}

std::vector<core::HmsErrorCode> SdkRaisedCodes::snapshot(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A code whose expiry equals `now` is already gone. Held codes carry the largest time point and
  // stay.
  std::erase_if(codes_, [now](const auto& c) { return c.second <= now; });
  std::vector<core::HmsErrorCode> out;
  for (const auto& [entry, until] : codes_) out.push_back(entry);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.code, a.component_id) < std::pair(b.code, b.component_id);
  });
  return out;
}

std::shared_ptr<SdkRaisedCodes> register_sdk_raised_codes(std::string_view device,
                                                          std::string_view serial) {
  auto& r = raised();
  std::lock_guard lock(r.mutex);
  auto& slot = r.entries[std::string(device)];
  // Registering a name again installs an empty set. Holders of the previous one keep a working
  // object, but lookups no longer reach it.
  slot = std::make_shared<SdkRaisedCodes>(std::string(serial));
  return slot;
}

std::shared_ptr<SdkRaisedCodes> find_sdk_raised_codes_by_serial(std::string_view serial) {
  // Sets registered without a serial store an empty one, and an empty search would match them.
  if (serial.empty()) return nullptr;
  auto& r = raised();
  std::lock_guard lock(r.mutex);
  for (const auto& [device, codes] : r.entries) {
    if (codes->serial() == serial) return codes;
  }
  return nullptr;
}

std::shared_ptr<SdkRaisedCodes> find_sdk_raised_codes(std::string_view device) {
  auto& r = raised();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(device);
  return it == r.entries.end() ? nullptr : it->second;
}

void remove_sdk_raised_codes(std::string_view device,
                             const std::shared_ptr<SdkRaisedCodes>& record) {
  auto& r = raised();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(device);
  // Compares the pointer, so an owner that cleans up late cannot remove the set of a newer
  // registration.
  if (it != r.entries.end() && it->second == record) r.entries.erase(it);
}

}  // namespace ovix::sdk
