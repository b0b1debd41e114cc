#include "upgrade.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/schema/types.hpp"

namespace ovix::sim {
namespace {

// Ids of their own: the device layer numbers its resources from 100 on the same node type.
constexpr std::uint16_t kUpgradeDataId = 400;
constexpr std::uint16_t kUpgradeStatusId = 401;
constexpr std::uint16_t kUpgradeControlId = 402;
constexpr std::uint16_t kUpgradeCapabilityId = 403;
constexpr std::uint16_t kFirmwareVersionId = 404;
constexpr std::uint16_t kBundleControlId = 405;
constexpr std::uint16_t kSlaveStatusId = 406;
constexpr std::uint16_t kSlaveErrorId = 407;
constexpr std::uint16_t kFullHandId = 408;
/// The largest image the simulated flash takes.
constexpr std::uint32_t kFlashBytes = 64u << 20;
constexpr std::uint16_t kInvalidOffset = 4;
constexpr std::uint16_t kTooLarge = 3;
constexpr std::uint16_t kBadState = 8;

std::vector<std::uint8_t> upgrade_status_prefix(std::uint16_t status) {
  return {static_cast<std::uint8_t>(status & 0xFF), static_cast<std::uint8_t>(status >> 8), 0x01};
}

std::string version_text(const std::uint8_t* fw) { return fmt::format("{}.{}.{}", fw[0], fw[1], fw[2]); }

void set_version(std::uint8_t* fw, const std::array<std::uint8_t, 3>& version) {
  for (std::size_t i = 0; i < 3; ++i) fw[i] = version[i];
}

bool is(const SimResource& res, std::uint16_t id, std::string_view path) {
  return res.id == id && res.path == path;
}

}  // namespace

void add_upgrade_resources(ResourceTable& table, const SimOptions& options) {
  for (SimNodeType& type : table.types) {
    if (type.type_id != 1) continue;  // the root node's type
    type.resources.push_back({.id = kUpgradeDataId, .path = "upgrade_data",
                              .schema_id = core::schema_id_of<core::UpgradeDataRequest>, .access = kSet});
    if (options.upgrade_status_resource) {
      type.resources.push_back({.id = kUpgradeStatusId, .path = "upgrade_status",
                                .schema_id = core::schema_id_of<core::UpgradeStatusResponse>,
                                .access = kGet | kSub, .behaviour = Behaviour::Stream, .rate_hz = 20,
                                .stream = StreamKind::UpgradeStatus});
    }
    if (options.kind == Kind::Hand2) {
      // The bundle path: the target (a call answered with a reply), the nodes' records and the
      // reason of a refusal.
      type.resources.push_back({.id = kBundleControlId, .path = "bundle_upgrade_control",
                                .schema_id = core::schema_id_of<std::vector<std::uint8_t>>, .access = kSet});
      type.resources.push_back({.id = kSlaveStatusId, .path = "slave_upgrade_status",
                                .schema_id = core::schema_id_of<std::vector<std::uint8_t>>, .access = kGet});
      type.resources.push_back({.id = kSlaveErrorId, .path = "slave_upgrade_error",
                                .schema_id = core::schema_id_of<std::uint16_t>, .access = kGet});
      if (options.bundle.full_hand) {
        type.resources.push_back({.id = kFullHandId, .path = "full_hand_upgrade",
                                  .schema_id = core::schema_id_of<bool>, .access = kGet,
                                  .value = core::compact_to_bytes(true)});
      }
    }
    type.resources.push_back({.id = kUpgradeControlId, .path = "upgrade_control",
                              .schema_id = core::schema_id_of<core::UpgradeControlRequest>, .access = kSet});
    type.resources.push_back({.id = kFirmwareVersionId, .path = "firmware_version",
                              .schema_id = core::schema_id_of<std::string>, .access = kGet});
    if (options.upgrade_capability_polls) {
      type.resources.push_back({.id = kUpgradeCapabilityId, .path = "upgrade_capability",
                                .schema_id = core::schema_id_of<std::vector<std::uint8_t>>, .access = kGet});
    }
    return;
  }
}

UpgradeDevice::UpgradeDevice(asio::io_context& io, SimOptions& options, DeviceAdmin& admin)
    : io_(io), options_(options), admin_(admin) {
  slots_[0] = {true, {options.fw[0], options.fw[1], options.fw[2]}, ""};
  admin_.on_booted = [this] { booted(); };
}

UpgradeDevice::~UpgradeDevice() {
  if (timer_) timer_->cancel();
}

void UpgradeDevice::trace(const std::string& line) const {
  if (!options_.trace) return;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void UpgradeDevice::to_state(State state, std::uint8_t progress, std::optional<std::uint16_t> code) {
  if (state != state_) {
    trace(fmt::format(R"({{"upgrade_state":{},"progress":{}{}}})", static_cast<int>(state), progress,
                      code ? fmt::format(R"(,"code":{})", *code) : std::string()));
  }
  state_ = state;
  progress_ = progress;
  error_code_ = code;
}

void UpgradeDevice::after(std::chrono::milliseconds delay, std::function<void()> step) {
  timer_ = std::make_unique<asio::steady_timer>(io_, delay);
  timer_->async_wait([step = std::move(step)](std::error_code ec) {
    if (!ec) step();
  });
}

std::optional<std::vector<std::uint8_t>> UpgradeDevice::get(const SimResource& res) const {
  if (is(res, kUpgradeStatusId, "upgrade_status")) {
    core::UpgradeStatusResponse status;
    status.state = static_cast<core::UpgradeStateInner>(state_);
    status.progress = progress_;
    status.error_code = error_code_;
    return core::compact_to_bytes(status);
  }
  if (is(res, kFirmwareVersionId, "firmware_version")) return core::compact_to_bytes(version_text(options_.fw));
  if (is(res, kSlaveErrorId, "slave_upgrade_error")) {
    return core::compact_to_bytes(bundle_refused_ ? options_.bundle.refuse_code : std::uint16_t{0});
  }
  if (is(res, kSlaveStatusId, "slave_upgrade_status")) {
    std::vector<std::uint8_t> records = {static_cast<std::uint8_t>(options_.bundle.failed_nodes.size()), 0, 0, 0};
    for (const auto& [bus, node, code] : options_.bundle.failed_nodes) {
      records.insert(records.end(), {static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(node), 0xF0, 0,
                                     static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8)});
    }
    return core::compact_to_bytes(records);
  }
  if (is(res, kUpgradeCapabilityId, "upgrade_capability")) {
    auto bytes = core::compact_to_bytes(std::uint16_t{1});
    const auto polls = core::compact_to_bytes(options_.upgrade_capability_polls.value_or(0));
    bytes.insert(bytes.end(), polls.begin(), polls.end());
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> UpgradeDevice::push() const {
  if (options_.upgrade_faults.no_erasing && state_ == State::Erasing) return std::nullopt;
  return get(SimResource{.id = kUpgradeStatusId, .path = "upgrade_status"});
}

std::optional<UpgradeDevice::SetAnswer> UpgradeDevice::set(const SimResource& res,
                                                          std::span<const std::uint8_t> body) {
  if (is(res, kUpgradeControlId, "upgrade_control")) return SetAnswer{control(body)};
  if (is(res, kUpgradeDataId, "upgrade_data")) return SetAnswer{chunk(body)};
  if (is(res, kBundleControlId, "bundle_upgrade_control")) {
    // The body is the 8 target bytes as they are; the reply a call's bytes behind their length.
    trace(fmt::format(R"({{"bundle_target":"{}"}})", base::hex_lower(body)));
    const std::string& text = options_.bundle.reply;
    bundle_refused_ = text != "ok" && !text.empty();
    auto reply = upgrade_status_prefix(0);
    reply.push_back(static_cast<std::uint8_t>(text.size()));
    reply.insert(reply.end(), text.begin(), text.end());
    return SetAnswer{reply};
  }
  return std::nullopt;
}

std::vector<std::uint8_t> UpgradeDevice::control(std::span<const std::uint8_t> body) {
  const auto request = core::compact_decode<core::UpgradeControlRequest>(body);
  if (!request) return upgrade_status_prefix(14);
  if (request->action == core::UpgradeAction::Cancel) {
    if (timer_) timer_->cancel();
    erased_ = false;
    to_state(State::Idle);
    return upgrade_status_prefix(0);
  }
  if (request->action != core::UpgradeAction::Prepare) return upgrade_status_prefix(14);
  trace(fmt::format(R"({{"upgrade_prepare":{}}})", request->total_size));
  if (request->total_size == 0 || request->total_size > kFlashBytes) {
    to_state(State::Failed, 0, kTooLarge);
    return upgrade_status_prefix(0);
  }
  total_ = request->total_size;
  received_ = 0;
  chunks_ = 0;
  requests_ = 0;
  dropped_once_ = false;
  erased_ = false;
  digest_.finish();  // starts a new digest
  slots_[1 - active_] = {};
  to_state(State::Erasing, 0);
  erase_tick(0);
  return upgrade_status_prefix(0);
}

void UpgradeDevice::erase_tick(unsigned step) {
  const auto& faults = options_.upgrade_faults;
  const unsigned erase_ms = faults.early_ready ? 300 : options_.erase_ms;
  if (step == 5 && faults.drop_while_erasing) {
    // The link drops in the middle of the erase; the device comes back erased and idle.
    trace(R"({"upgrade_erase_drop":true})");
    erased_ = true;
    to_state(State::Idle);
    admin_.restart();
    return;
  }
  if (step == 10) {
    if (faults.erase_fail) {
      to_state(State::Failed, 0, *faults.erase_fail);
      return;
    }
    erased_ = true;
    to_state(State::Ready);
    return;
  }
  to_state(State::Erasing, static_cast<std::uint8_t>(step * 10));
  after(std::chrono::milliseconds(erase_ms / 10), [this, step] { erase_tick(step + 1); });
}

std::optional<std::vector<std::uint8_t>> UpgradeDevice::chunk(std::span<const std::uint8_t> body) {
  const auto request = core::compact_decode<core::UpgradeDataRequest>(body);
  if (!request) return upgrade_status_prefix(14);
  ++requests_;
  const unsigned index = chunks_;  // the chunk this request carries, when it is the next one
  const auto& faults = options_.upgrade_faults;
  if (faults.drop_chunk && *faults.drop_chunk == index && !dropped_once_) {
    dropped_once_ = true;  // the request is lost on the way: the device never saw it
    trace(fmt::format(R"({{"upgrade_chunk_dropped":{}}})", index));
    return std::nullopt;
  }
  if (faults.fail_chunk && *faults.fail_chunk == index) {
    trace(fmt::format(R"({{"upgrade_chunk_refused":{}}})", index));
    return upgrade_status_prefix(5);
  }
  if (!erased_ || (state_ != State::Ready && state_ != State::Receiving && state_ != State::Idle)) {
    to_state(State::Failed, 0, kBadState);
    return upgrade_status_prefix(0);
  }
  const bool first = received_ == 0;
  const std::uint64_t end = std::uint64_t{received_} + request->data.size();
  const bool whole_fits = end <= total_;
  const bool ok = !request->data.empty() && request->offset == received_ &&
                  (first ? request->total_size == total_ : request->total_size == 0) && whole_fits &&
                  request->is_last == (end == total_);
  if (!ok) {
    trace(fmt::format(R"({{"upgrade_bad_chunk":{},"offset":{},"total_size":{},"len":{},"is_last":{}}})", index,
                      request->offset, request->total_size, request->data.size(), request->is_last));
    erased_ = false;
    to_state(State::Failed, 0, kInvalidOffset);
    return upgrade_status_prefix(0);
  }
  if (first) trace(fmt::format(R"({{"upgrade_first_chunk":{},"total_size":{}}})", request->data.size(), request->total_size));
  digest_.update(std::span<const std::uint8_t>(request->data));
  received_ = static_cast<std::uint32_t>(end);
  ++chunks_;
  to_state(State::Receiving, static_cast<std::uint8_t>(std::uint64_t{received_} * 100 / total_));
  if (!request->is_last) return upgrade_status_prefix(0);

  // The image is whole: the slot becomes valid with its digest, and the device processes it.
  Slot& slot = slots_[1 - active_];
  slot.valid = true;
  slot.version = {options_.upgrade_to[0], options_.upgrade_to[1], options_.upgrade_to[2]};
  const auto digest = digest_.finish();
  slot.sha256 = base::hex_lower(digest);
  erased_ = false;
  trace(fmt::format(R"({{"upgrade_image":{},"chunks":{},"requests":{},"sha256":"{}"}})", received_, chunks_,
                    requests_, slot.sha256));
  if (faults.silent_after_transfer) {
    after(std::chrono::milliseconds(50), [this] { options_.never_reply = true; });
  } else if (faults.idle_forever) {
    after(std::chrono::milliseconds(100), [this] { to_state(State::Idle); });
  } else {
    after(std::chrono::milliseconds(100), [this] { process_tick(0); });
  }
  return upgrade_status_prefix(0);
}

void UpgradeDevice::process_tick(unsigned step) {
  const auto& faults = options_.upgrade_faults;
  if (step == 10) {
    if (faults.process_fail) {
      to_state(State::Failed, 0, *faults.process_fail);
      return;
    }
    if (faults.no_reboot) {
      active_ = 1 - active_;
      set_version(options_.fw, slots_[active_].version);
      to_state(State::Completed, 100);
      return;
    }
    to_state(State::Rebooting);
    reboot_into_new_ = true;
    after(std::chrono::milliseconds(300), [this] { admin_.restart(); });
    return;
  }
  to_state(State::Upgrading, static_cast<std::uint8_t>(step * 10));
  after(std::chrono::milliseconds(options_.process_ms / 10), [this, step] { process_tick(step + 1); });
}

void UpgradeDevice::booted() {
  if (reboot_into_new_ && slots_[1 - active_].valid) {
    active_ = 1 - active_;
    set_version(options_.fw, slots_[active_].version);
    trace(fmt::format(R"({{"upgrade_booted":"{}"}})", version_text(options_.fw)));
  }
  reboot_into_new_ = false;
  if (state_ != State::Idle || !erased_) to_state(State::Idle);
}

}  // namespace ovix::sim
