#include "client/discovery/discovery.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/log/log.hpp"
#include "client/blocking_work.hpp"
#include "client/discovery/port_selection.hpp"
#include "client/log_targets.hpp"
#include "client/request_frames.hpp"
#include "client/runtime.hpp"
#include "client/transport/serial_frames.hpp"
#include "client/transport/udp.hpp"
#include "client/transport/usb.hpp"
#include "client/zenoh/scan.hpp"
#include "core/frame.hpp"
#include "core/payload.hpp"
#include "platform/network_interfaces.hpp"

namespace ovix::client {
namespace {

constexpr std::size_t kUsbReadChunk = 256;

std::uint8_t known_device_type(std::uint16_t value) {
  return value > 3 ? core::kDeviceClassDefault : static_cast<std::uint8_t>(value);
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quoted(*value)) : std::string("None");
}

// The text after the last ':' as a 16-bit decimal with one optional leading '+'.
std::optional<std::uint16_t> trailing_port(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string_view text = colon == std::string_view::npos ? address : address.substr(colon + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::pair<std::string, std::string>> local_interfaces(bool& failed) {
  failed = false;
  auto list = platform::list_ipv4_interfaces();
  if (!list) {
    OVIX_LOG_WARN(log_targets::kDiscovery, "Failed to get network interfaces: {}",
                  list.error().message());
    failed = true;
    return {};
  }
  return broadcast_interfaces(std::move(*list));
}

std::string pairs_debug(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", debug_quoted(pairs[i].first), debug_quoted(pairs[i].second));
  }
  return out + "]";
}

// Adds `n` to the UDP scan's list: a device seen before by serial number is replaced only
// when `n` came through an interface on its subnet and the kept entry did not.
void add_preferring_subnet(std::vector<DeviceInfo>& list, DeviceInfo n) {
  for (auto& e : list) {
    if (!e.serial_number || !n.serial_number || *e.serial_number != *n.serial_number) continue;
    const std::string host = n.address.substr(0, n.address.find(':'));
    const bool n_on_subnet = n.local_ip && same_subnet(*n.local_ip, host);
    const bool e_on_subnet = e.local_ip && same_subnet(*e.local_ip, host);
    if (n_on_subnet && !e_on_subnet) {
      OVIX_LOG_DEBUG(log_targets::kDiscovery,
                     "Replacing device {} local_addr: {} -> {} (same subnet preferred)",
                     *n.serial_number, optional_debug(e.local_ip), optional_debug(n.local_ip));
      e = std::move(n);
    }
    return;
  }
  list.push_back(std::move(n));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_discover_request(std::uint16_t reply_port) {
  auto frame = build_discover_frame(1, reply_port);
  if (!frame) return std::nullopt;
  std::vector<std::uint8_t> buffer(1500, 0);
  auto n = frame->encode(buffer);
  if (!n) return std::nullopt;
  buffer.resize(*n);
  return buffer;
}

std::optional<DiscoverReply> parse_discover_reply(std::span<const std::uint8_t> bytes) {
  auto frame = core::decode_frame_view(bytes);  // read in place
  if (!frame) return std::nullopt;
  if (frame->header.msg_type != core::MsgType::DISCOVER_RESP) return std::nullopt;
  auto body = core::parse_discover_reply(frame->payload);
  if (!body || body->status != 0) return std::nullopt;
  DiscoverReply reply;
  reply.serial_number = serial_number_text(body->identity.serial_number);
  reply.endpoint = core::device_address_text(body->identity);
  reply.device_type = body->identity.identity_word;
  reply.handedness = body->hand_side == 1   ? kHandLeft
                     : body->hand_side == 2 ? kHandRight
                                            : kHandUnknown;
  reply.fw_major = body->identity.version_numbers[0];
  reply.fw_minor = body->identity.version_numbers[1];
  reply.fw_patch = body->identity.version_numbers[2];
  return reply;
}

bool same_subnet(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
      const auto dot = s.find('.', start);
      out.push_back(s.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  const auto pa = parts(a);
  const auto pb = parts(b);
  return pa.size() == 4 && pb.size() == 4 && pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

std::optional<std::string> device_id_from_alive_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    parts.push_back(key.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3 || parts[0] != "ovix" || parts[2] != "@alive") return std::nullopt;
  return std::string(parts[1]);
}

std::vector<DeviceInfo> merge_discovered_devices(std::vector<DeviceInfo> devices) {
  auto key_of = [](const std::string& serial) {
    std::string key = serial;
    for (char& c : key) {
      if (c == '.') c = '_';
    }
    return key;
  };
  std::vector<DeviceInfo> out;
  for (auto& entry : devices) {
    if (!entry.serial_number) {
      out.push_back(std::move(entry));
      continue;
    }
    const std::string key = key_of(*entry.serial_number);
    auto kept = std::find_if(out.begin(), out.end(), [&](const DeviceInfo& o) {
      return o.serial_number && key_of(*o.serial_number) == key;
    });
    if (kept == out.end()) {
      out.push_back(std::move(entry));
      continue;
    }
    const std::uint8_t side =
        kept->handedness != kHandUnknown ? kept->handedness : entry.handedness;
    if (kept->address.starts_with("zenoh://") && !entry.address.starts_with("zenoh://")) {
      *kept = std::move(entry);
    }
    kept->handedness = side;
  }
  return out;
}

namespace {

using UsbAnswer = std::optional<std::pair<std::string, std::uint8_t>>;

// What the latest USB leg of this process could not open.
struct UnopenedRecord {
  std::mutex mutex;
  std::vector<UnopenedUsbPort> ports;
};
UnopenedRecord& unopened_record() {
  static UnopenedRecord record;
  return record;
}

// A leg's window of `own`, ending by the scan's `ends_by` at the latest.
std::chrono::milliseconds window_of(std::chrono::milliseconds own,
                                    const DiscoveryOptions& options) {
  if (!options.ends_by) return own;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *options.ends_by - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), own);
}

// Whether `serial` is the device the scan looks for.
bool is_wanted(const DiscoveryOptions& options, std::string_view serial) {
  return options.wanted_serial && *options.wanted_serial == serial;
}

// A probe's port that could not be opened, logged: a port that another process holds is that
// process's (its share lists the device), so it is only noted; any other failure is one the
// user must hear of (a port this user may not open, above all).
UnopenedUsbPort unopened_port(const std::string& port_name,
                              const platform::SerialOpenError& error) {
  if (error.held()) {
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "USB scan: {} is held by another process, not probed",
                   port_name);
  } else {
    OVIX_LOG_WARN(log_targets::kDiscovery, "USB scan: cannot open {}: {}", port_name,
                  error.message);
  }
  return {port_name, error.message, error.held(), error.denied()};
}

// Sends DISCOVER on one port and waits for the reply; a port that could not be opened leaves
// why in `open_error`.
asio::awaitable<UsbAnswer> usb_probe(const std::string& port_name, const DiscoveryOptions& options,
                                     std::optional<platform::SerialOpenError>* open_error) {
  using namespace asio::experimental::awaitable_operators;
  auto port = open_usb_port(port_name, kUsbOpenTimeout, options.serial_roots);
  if (!port) {
    if (open_error != nullptr) *open_error = std::move(port.error());
    co_return std::nullopt;
  }
  auto request = encode_discover_request(0);
  if (!request) co_return std::nullopt;
  if (!write_and_flush(*port, *request)) co_return std::nullopt;

  auto executor = co_await asio::this_coro::executor;
  auto fd = port->port.duplicate_fd();
  if (!fd) co_return std::nullopt;
  // The duplicate ends before the held port (declared after it), which then ends the hold.
  asio::posix::stream_descriptor stream(executor, *fd);
  SerialFrameExtractor frames;  // checks CRCs, so a false magic byte cannot hide the reply
  std::array<std::uint8_t, kUsbReadChunk> chunk{};
  const auto deadline =
      std::chrono::steady_clock::now() + window_of(options.usb_reply_window, options);
  while (std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer timer(executor, deadline);
    // On `block_on`'s strand (a scan) or a one-thread runtime (`run_to_completion`).
    auto first = co_await (stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) break;  // the reply window passed
    if (auto [wait_error] = std::get<0>(first); wait_error) break;
    const ssize_t n = ::read(stream.native_handle(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    frames.append(std::span(chunk).first(static_cast<std::size_t>(n)));
    while (auto frame = frames.next_frame()) {
      if (auto reply = parse_discover_reply(*frame)) {
        OVIX_LOG_DEBUG(log_targets::kDiscovery, "USB scan: discovered device SN '{}' on {}",
                       reply->serial_number, port_name);
        co_return std::pair{reply->serial_number, known_device_type(reply->device_type)};
      }
    }
  }
  OVIX_LOG_DEBUG(log_targets::kDiscovery,
                 "USB scan: no DISCOVER response on {}, device will be ignored", port_name);
  co_return std::nullopt;
}

// The USB leg: the family's ports, probed one after another. A port that another process held
// is probed again until the hold ends or `kHeldPortPatience` has passed: another process's scan
// holds a port only for its probe, while a session holds it for good (its device is then listed
// through the holder's share).
asio::awaitable<std::vector<DeviceInfo>> usb_leg(const DiscoveryOptions& options) {
  std::vector<DeviceInfo> kept;
  std::vector<UnopenedUsbPort> unopened;
  // Kept for `usb_ports_not_opened` however the leg ends (a race may end it early).
  struct Publish {
    std::vector<UnopenedUsbPort>& ports;
    ~Publish() {
      std::sort(ports.begin(), ports.end(),
                [](const auto& a, const auto& b) { return a.port < b.port; });
      auto& record = unopened_record();
      std::lock_guard lock(record.mutex);
      record.ports = std::move(ports);
    }
  } publish{unopened};
  auto ports = platform::list_serial_ports(options.serial_roots);
  if (!ports) co_return kept;
  auto candidates =
      select_usb_ports(dedup_serial_ports(std::move(*ports)), kUsbVendorId, kUsbProductId);
  // Probes one candidate; true once the wanted device answered. A held port is left in `held`.
  std::vector<std::pair<DeviceInfo*, platform::SerialOpenError>> held;
  auto probe = [&](DeviceInfo& candidate) -> asio::awaitable<bool> {
    std::optional<platform::SerialOpenError> error;
    auto answer = co_await usb_probe(candidate.address, options, &error);
    if (error && error->held()) {
      held.emplace_back(&candidate, std::move(*error));
      co_return false;
    }
    if (error) unopened.push_back(unopened_port(candidate.address, *error));
    if (!answer) co_return false;
    const bool wanted = is_wanted(options, answer->first);
    candidate.serial_number = std::move(answer->first);
    candidate.device_type = answer->second;
    kept.push_back(candidate);
    co_return wanted;
  };
  bool done = false;
  for (auto& candidate : candidates) {
    if ((done = co_await probe(candidate))) break;
  }
  auto executor = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + window_of(kHeldPortPatience, options);
  while (!done && !held.empty() && std::chrono::steady_clock::now() < until) {
    asio::steady_timer pause(executor,
                             std::min(std::chrono::steady_clock::now() + kHeldPortRetry, until));
    co_await pause.async_wait(asio::use_awaitable);
    auto again = std::move(held);
    held.clear();
    for (auto& [candidate, error] : again) {
      if (!done)
        done = co_await probe(*candidate);
      else
        held.emplace_back(candidate, std::move(error));
    }
  }
  for (const auto& [candidate, error] : held) {
    unopened.push_back(unopened_port(candidate->address, error));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.address < b.address; });
  co_return kept;
}

// One interface of the UDP leg and its probe, set up on the thread that opened the leg; none
// when it could not be set up (the interface is then skipped).
struct InterfaceProbe {
  std::string name;
  std::string address;
  std::optional<BroadcastProbe> probe;
};

// The UDP leg's part that must run on the caller's thread, in its network namespace: the
// interfaces (from the options, or the system's), and each one's sockets.
std::vector<InterfaceProbe> open_udp_leg(const DiscoveryOptions& options,
                                         asio::any_io_executor executor) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (options.interfaces) {
    pairs = *options.interfaces;
  } else {
    bool failed = false;
    pairs = local_interfaces(failed);
    if (failed) return {};
  }
  if (pairs.empty()) {
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "No local interfaces found");
  } else {
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "Found local interfaces: {}", pairs_debug(pairs));
  }
  std::vector<InterfaceProbe> probes;
  for (auto& [name, address] : pairs) {
    auto probe = BroadcastProbe::open(executor, address, options.broadcast_target, options.port);
    probes.push_back({std::move(name), std::move(address),
                      probe ? std::optional<BroadcastProbe>(std::move(*probe)) : std::nullopt});
  }
  return probes;
}

// The device address of a DISCOVER reply: the endpoint it names, else where it came from.
std::string reply_address(const DiscoverReply& parsed, const BroadcastReply& reply) {
  return parsed.endpoint ? *parsed.endpoint : endpoint_text(reply.source);
}

// Whether an entry came through an interface on its device's subnet.
bool on_its_subnet(const DeviceInfo& info) {
  const std::string host = info.address.substr(0, info.address.find(':'));
  return info.local_ip && same_subnet(*info.local_ip, host);
}

// Whether the UDP leg holds the wanted device through an interface on its subnet: no later
// interface's answer could take that entry's place.
bool has_wanted_for_good(const std::vector<DeviceInfo>& all, const DiscoveryOptions& options) {
  return std::any_of(all.begin(), all.end(), [&options](const DeviceInfo& d) {
    return d.serial_number && is_wanted(options, *d.serial_number) && on_its_subnet(d);
  });
}

// The UDP leg's I/O: a broadcast from each interface, one after another; a device seen on
// several interfaces is kept once, preferring the interface on its subnet. Looking for one
// device, the scan ends at an answer of that device that no later one could replace: one
// through an interface on its subnet, or any through the last interface; an answer through
// another interface lets the scan go on to the next interfaces, as a scan of every answer does.
asio::awaitable<std::vector<DeviceInfo>> run_udp_leg(std::vector<InterfaceProbe> probes,
                                                     const DiscoveryOptions& options) {
  std::vector<DeviceInfo> all;
  // The last interface that can be asked: nothing after it could replace its answer.
  std::size_t last_usable = 0;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].probe) last_usable = i;
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (options.wanted_serial && has_wanted_for_good(all, options)) break;
    auto& [name, address, probe] = probes[i];
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "Broadcast from {} ({})", name, address);
    if (!probe) continue;
    std::function<bool(const BroadcastReply&)> last;
    if (options.wanted_serial) {
      last = [&options, local = address, last_one = i == last_usable](const BroadcastReply& r) {
        const auto parsed = parse_discover_reply(r.bytes);
        if (!parsed || !is_wanted(options, parsed->serial_number)) return false;
        const std::string device = reply_address(*parsed, r);
        return last_one || same_subnet(local, device.substr(0, device.find(':')));
      };
    }
    // Named first: temporaries inside a co_await operand are not safe with this compiler.
    auto broadcast = probe->run(window_of(options.udp_timeout, options), last);
    auto replies = co_await std::move(broadcast);
    if (!replies) continue;
    std::vector<DeviceInfo> found;
    for (const auto& reply : *replies) {
      auto parsed = parse_discover_reply(reply.bytes);
      if (!parsed) continue;
      DeviceInfo info;
      info.address = reply_address(*parsed, reply);
      const auto port = trailing_port(info.address);
      const bool old_firmware =
          parsed->fw_major < 2 || (parsed->fw_major == 2 && parsed->fw_minor < 7);
      const bool zenoh = parsed->device_type != 1 && old_firmware && port == kZenohDefaultPort;
      if (zenoh) {
        OVIX_LOG_DEBUG(log_targets::kDiscovery,
                       "UDP scan: found ZENOH device at {} - SN: {} (local_ip: {})", info.address,
                       parsed->serial_number, address);
      } else {
        OVIX_LOG_DEBUG(log_targets::kDiscovery,
                       "UDP scan: found device at {} - SN: {} (local_ip: {})", info.address,
                       parsed->serial_number, address);
      }
      info.serial_number = parsed->serial_number;
      info.local_ip = address;
      info.transport = zenoh ? DeviceTransport::Zenoh : DeviceTransport::Udp;
      info.device_type = known_device_type(parsed->device_type);
      info.handedness = parsed->handedness;
      if (parsed->fw_major != 0 || parsed->fw_minor != 0 || parsed->fw_patch != 0) {
        info.firmware_version =
            fmt::format("{}.{}.{}", parsed->fw_major, parsed->fw_minor, parsed->fw_patch);
      }
      found.push_back(std::move(info));
    }
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "UDP scan: found {} devices", found.size());
    for (auto& device : found) add_preferring_subnet(all, std::move(device));
  }
  co_return all;
}

// What one leg found, or why it failed.
struct LegOutcome {
  std::vector<DeviceInfo> devices;
  std::optional<std::string> failure;
};

asio::awaitable<LegOutcome> leg_outcome(asio::awaitable<std::vector<DeviceInfo>> leg) {
  LegOutcome outcome;
  try {
    outcome.devices = co_await std::move(leg);
  } catch (const std::exception& e) {
    outcome.failure = e.what();
  }
  co_return outcome;
}

// Whether a leg found the device `options` looks for.
bool found_wanted(const LegOutcome& leg, const DiscoveryOptions& options) {
  return std::any_of(leg.devices.begin(), leg.devices.end(), [&options](const DeviceInfo& d) {
    return d.serial_number && is_wanted(options, *d.serial_number);
  });
}

// The two legs of a scan that looks for one device, and how many of them ended.
struct LegRace {
  LegOutcome usb, udp;
  int ended = 0;
  asio::steady_timer never;  // only ever waited on, until the race cancels the wait
};

// One leg of a scan that looks for one device, its outcome kept in `into`. A leg that ended
// without that device, the other one still running, waits for the race to end it: the race
// ends with the first leg that found the device, or with the second to end.
asio::awaitable<void> leg_of_race(asio::awaitable<std::vector<DeviceInfo>> leg, LegOutcome& into,
                                  LegRace& race, const DiscoveryOptions& options) {
  auto run = leg_outcome(std::move(leg));
  into = co_await std::move(run);
  if (found_wanted(into, options) || ++race.ended == 2) co_return;
  co_await race.never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Both legs side by side, each ending by itself: a failed leg leaves the other's list. Looking
// for one device, the leg that found it ends the other one (which keeps what it had found; its
// failure of being cut short is none). The options are its own copy, so nothing here refers to
// the caller once it has returned.
asio::awaitable<std::pair<LegOutcome, LegOutcome>> run_legs(std::vector<InterfaceProbe> probes,
                                                            DiscoveryOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // On `block_on`'s strand, or on a one-thread runtime of `run_to_completion`.
  if (!options.wanted_serial) {
    auto [usb, udp] = co_await (leg_outcome(usb_leg(options)) &&
                                leg_outcome(run_udp_leg(std::move(probes), options)));
    co_return std::pair{std::move(usb), std::move(udp)};
  }
  auto executor = co_await asio::this_coro::executor;
  LegRace race{
      {}, {}, 0, asio::steady_timer(executor, std::chrono::steady_clock::time_point::max())};
  // Named first: temporaries inside a co_await operand are not safe with this compiler.
  auto usb = leg_of_race(usb_leg(options), race.usb, race, options);
  auto udp = leg_of_race(run_udp_leg(std::move(probes), options), race.udp, race, options);
  auto either = std::move(usb) || std::move(udp);
  (void)co_await std::move(either);
  if (found_wanted(race.usb, options)) race.udp.failure.reset();
  if (found_wanted(race.udp, options)) race.usb.failure.reset();
  co_return std::pair{std::move(race.usb), std::move(race.udp)};
}

}  // namespace

std::vector<UnopenedUsbPort> usb_ports_not_opened() {
  auto& record = unopened_record();
  std::lock_guard lock(record.mutex);
  return record.ports;
}

std::optional<std::pair<std::string, std::uint8_t>> probe_usb_port(
    const std::string& port_name, const DiscoveryOptions& options) {
  return run_to_completion(usb_probe(port_name, options, nullptr));
}

std::vector<DeviceInfo> usb_scan(const DiscoveryOptions& options) {
  return run_to_completion(usb_leg(options));
}

std::vector<DeviceInfo> udp_broadcast_scan(const DiscoveryOptions& options) {
  asio::io_context here;
  auto probes = open_udp_leg(options, here.get_executor());
  return run_to_completion(here, run_udp_leg(std::move(probes), options));
}

std::vector<DeviceInfo> scan_zenoh() { return zenoh::scan_shared_devices(); }

std::vector<DeviceInfo> discover_devices(const DiscoveryOptions& options) {
  Runtime* here = Runtime::current();
  Runtime& rt = here != nullptr ? *here : fallback_runtime();
  // A socket belongs to the network namespace of the thread that creates it, and the caller's
  // thread may have entered a namespace of its own: the UDP leg's sockets are made here, then
  // both legs' I/O runs side by side on the runtime while the Zenoh scan runs on its thread.
  OVIX_LOG_DEBUG(log_targets::kDiscovery, "Scanning USB devices...");
  OVIX_LOG_DEBUG(log_targets::kDiscovery, "Scanning UDP devices...");
  auto probes = open_udp_leg(options, rt.executor());
  BoundedZenohScan<DeviceInfo> zenoh_scan([] { return scan_zenoh(); }, options.zenoh_hard_timeout,
                                          options.ends_by);
  std::pair<LegOutcome, LegOutcome> legs;
  try {
    legs = block_on(rt, run_legs(std::move(probes), options));
  } catch (const std::exception& e) {
    legs.first.failure = legs.second.failure = e.what();
  }
  // A device reached directly keeps its direct entry over a shared one (the merge below): once
  // a direct leg found the wanted device, nothing the Zenoh part finds changes the answer.
  std::vector<DeviceInfo> zenoh;
  if (options.wanted_serial &&
      (found_wanted(legs.first, options) || found_wanted(legs.second, options))) {
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "Zenoh scan not waited for: {} was found directly",
                   *options.wanted_serial);
  } else {
    zenoh = zenoh_scan.wait();
  }

  std::vector<DeviceInfo> all;
  const auto collect = [&all](LegOutcome& leg, std::string_view name) {
    if (leg.failure) {
      OVIX_LOG_WARN(log_targets::kDiscovery, "{} scan failed: {}", name, *leg.failure);
      return;
    }
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "Found {} {} devices", leg.devices.size(), name);
    all.insert(all.end(), leg.devices.begin(), leg.devices.end());
  };
  collect(legs.first, "USB");
  collect(legs.second, "UDP");
  OVIX_LOG_DEBUG(log_targets::kDiscovery, "Found {} Zenoh devices", zenoh.size());
  all.insert(all.end(), zenoh.begin(), zenoh.end());

  auto merged = merge_discovered_devices(std::move(all));
  for (const auto& d : merged) {
    const std::string name = d.serial_number ? *d.serial_number : std::string("unknown");
    switch (d.transport) {
      case DeviceTransport::Usb:
      case DeviceTransport::Native:
        OVIX_LOG_INFO(log_targets::kDiscovery, "  - {} (USB: {})", name, d.address);
        break;
      case DeviceTransport::Udp:
        if (d.local_ip) {
          OVIX_LOG_INFO(log_targets::kDiscovery, "{} (ip: {}, via {})", name, d.address,
                        *d.local_ip);
        } else {
          OVIX_LOG_INFO(log_targets::kDiscovery, "{} (ip: {})", name, d.address);
        }
        break;
      case DeviceTransport::Zenoh:
        if (d.address.starts_with("zenoh://")) {
          OVIX_LOG_INFO(log_targets::kDiscovery, "  - {} (Zenoh: {})", name, d.address);
        } else {
          OVIX_LOG_INFO(log_targets::kDiscovery, "{} (ip: {})", name, d.address);
        }
        break;
    }
  }
  OVIX_LOG_DEBUG(log_targets::kDiscovery, "discovery::scan UDP+USB count: {}", merged.size());
  return merged;
}

namespace internal {

std::atomic<bool>& zenoh_scan_in_flight() {
  static std::atomic<bool> flag{false};
  return flag;
}

void log_zenoh_scan_skipped() {
  OVIX_LOG_WARN(log_targets::kDiscovery,
                "zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)");
}

void log_zenoh_scan_timed_out(std::chrono::milliseconds bound) {
  OVIX_LOG_WARN(log_targets::kDiscovery,
                "zenoh scan hard-timeout after {}; abandoning wedged thread, no zenoh devices this "
                "round (bug 7057673752)",
                format_elapsed(bound));
}

void log_zenoh_scan_cut() {
  OVIX_LOG_DEBUG(log_targets::kDiscovery,
                 "zenoh scan not done by the end of the scan; no zenoh devices this round");
}

void log_zenoh_scan_ended_without_result() {
  OVIX_LOG_WARN(log_targets::kDiscovery, "zenoh scan thread ended without a result (panicked?)");
}

void log_zenoh_scan_not_started(std::string_view why) {
  OVIX_LOG_WARN(log_targets::kDiscovery, "zenoh scan thread could not start: {}", why);
}

void log_zenoh_scan_failed(std::string_view why) {
  OVIX_LOG_WARN(log_targets::kDiscovery, "Zenoh scan failed: {}", why);
}

}  // namespace internal

}  // namespace ovix::client
