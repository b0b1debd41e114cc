/*
 * Turns the running totals of the stream statistics and of the connection's request counters into
 * per-interval samples and fills a HostLinkStats from each. take() reads the totals; sample()
 * keeps the old ones, calls take() and passes the differences to evaluate_host_link, whose history
 * lives in state_. The constructor's take() sets the baseline, so earlier traffic does not enter
 * the first sample.
 */
#include "sdk/device/hand2/diagnostics/link_sampler.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "client/manager/client_manager.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::sdk {
namespace {

constexpr auto kSampleEvery = std::chrono::milliseconds(500);

std::uint64_t grown_since(std::uint64_t now, std::uint64_t before) {
  // A total that went backwards, say 5 after 90, counts as 0 instead of wrapping around to a huge
  // unsigned number.
  return now > before ? now - before : 0;
}

}  // namespace

LinkSampler::LinkSampler(const OvixDevice& device) : device_(device), started_(Clock::now()) {
  take();
}

void LinkSampler::maybe_sample(diagnostics::HostLinkStats& host) {
  if (Clock::now() - last_ < kSampleEvery) return;
  sample(host);
}

void LinkSampler::sample(diagnostics::HostLinkStats& host) {
  const auto now = Clock::now();
  // Both copies must be made before take() overwrites the members.
  const StreamCounters before = totals_;
  const std::array<std::uint64_t, 3> requests_before = requests_;
  take();
  HostLinkSample sample;
  sample.frames_received = grown_since(totals_.received, before.received);
  sample.frames_lost = grown_since(totals_.gaps, before.gaps);
  sample.frames_dropped = grown_since(totals_.lagged, before.lagged);
  sample.requests = grown_since(requests_[0], requests_before[0]);
  sample.request_timeouts = grown_since(requests_[2], requests_before[2]);
  sample.connected = !device_.connection()->backend_link_lost();
  const std::vector<std::uint16_t> active = evaluate_host_link(state_, sample);
  // seen_ only grows, so a code that was active once is listed as inactive in later samples that
  // do not raise it.
  for (std::uint16_t code : active) seen_.insert(code);
  host.active_codes = active;
  host.inactive_codes.clear();
  for (std::uint16_t code : seen_) {
    if (std::find(active.begin(), active.end(), code) == active.end())
      host.inactive_codes.push_back(code);
  }
  // The rate covers this interval alone: 98 received and 2 lost give 2.0. Without frames it is
  // empty, not 0.
  const std::uint64_t counted = sample.frames_received + sample.frames_lost;
  host.loss_rate = counted == 0 ? std::optional<double>()
                                : std::optional<double>(static_cast<double>(sample.frames_lost) *
                                                        100.0 / static_cast<double>(counted));
  host.dropped_frames = sample.frames_dropped;
  host.request_timeouts = sample.request_timeouts;
  host.connected = sample.connected;
  host.connected_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - started_).count());
}

void LinkSampler::take() {
  last_ = Clock::now();
  totals_ = StreamStatsRegistry::global().device_totals(device_.serial_number());
  // Without counters the previous values stay, and the request differences come out as 0.
  if (auto counters = device_.connection()->link_counters()) requests_ = *counters;
}

}  // namespace ovix::sdk
