#include "sdk/upgrade/upgrade_joint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <vector>

#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "sdk/client_error.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/upgrade/upgrade_base.hpp"
#include "sdk/upgrade/upgrade_reads.hpp"
#include "sdk/upgrade/upgrade_status.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint32_t kAllNodes = 0xFFFFFFFF;
constexpr std::uint16_t kSlaveFailure = 12;

/// A typed GET of `path` on a thread of its own within 2 s; none when it failed or came late
/// (`why` says how).
template <class T>
asio::awaitable<std::optional<T>> get_within_2s(const OvixDevice& device, std::string path,
                                                std::string* why = nullptr) {
  auto read = read_on_thread<T>(device, std::move(path), 2000ms);
  ThreadRead<T> got = co_await std::move(read);
  if (why) *why = got.failure == ReadFailure::Late ? std::string("no answer within 2s") : got.why;
  co_return std::move(got.value);
}

std::string bytes_list(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

BundleBitmap choose_bundle_bitmap(std::optional<std::uint32_t> parameter, bool full_hand_capable) {
  if (parameter) return {*parameter, "explicit param"};
  if (full_hand_capable) return {kAllNodes, "magic bitmap (device capable)"};
  return {JointUpgradeContext::kJointBoards, "default bitmap (joints only)"};
}

std::array<std::uint8_t, 8> bundle_target_value(std::uint16_t device_type, std::uint32_t bitmap,
                                                bool upgrade_self) {
  return {2,
          static_cast<std::uint8_t>(device_type & 0xFF),
          static_cast<std::uint8_t>(device_type >> 8),
          static_cast<std::uint8_t>(bitmap & 0xFF),
          static_cast<std::uint8_t>(bitmap >> 8 & 0xFF),
          static_cast<std::uint8_t>(bitmap >> 16 & 0xFF),
          static_cast<std::uint8_t>(bitmap >> 24),
          static_cast<std::uint8_t>(upgrade_self ? 1 : 0)};
}

bool bundle_reply_accepted(std::span<const std::uint8_t> reply) {
  return reply.empty() || (reply.size() == 2 && reply[0] == 'o' && reply[1] == 'k');
}

asio::awaitable<Result<void, SdkError>> prepare_bundle_target(JointUpgradeContext& context) {
  if (context.slave_bitmap != 0) {
    if (!context.device) co_return fail(SdkError::disconnected());
    report_progress(context, UpgradeState::Preparing, 1, "Checking joint status...");
    std::string why;
    auto read_online = get_within_2s<std::uint32_t>(*context.device, "node_online", &why);
    const auto online = co_await std::move(read_online);
    if (!online) {
      OVIX_LOG_WARN(kUpgradeJointTarget, "node_online unavailable, skipping preflight: {}", why);
    } else {
      const std::uint32_t selected = context.slave_bitmap == kAllNodes
                                         ? JointUpgradeContext::kJointBoards
                                         : context.slave_bitmap;
      const std::uint32_t offline = selected & ~*online;
      if (node_count(offline) == 0) {
        OVIX_LOG_INFO(kUpgradeJointTarget, "Preflight: all selected nodes online (online=0x{:08X})",
                      *online);
      } else {
        const std::string labels = node_labels(offline);
        OVIX_LOG_ERROR(kUpgradeJointTarget,
                       "Preflight: {} selected node(s) offline: {} (online=0x{:08X})",
                       node_count(offline), labels, *online);
        co_return fail(
            SdkError::node_offline(fmt::format("upgrade aborted: {} node(s) offline: {}; check the "
                                               "node connection or exclude it with slave_bitmap",
                                               node_count(offline), labels)));
      }
    }
  }
  report_progress(context, UpgradeState::Preparing, 1, "Setting bundle upgrade target...");
  if (!context.device) co_return fail(SdkError::disconnected());
  const auto value =
      bundle_target_value(context.device_type, context.slave_bitmap, context.upgrade_self);
  std::function<Result<std::vector<std::uint8_t>, SdkError>()> body =
      [device = *context.device, value]() -> Result<std::vector<std::uint8_t>, SdkError> {
    auto reply = device.connection()->call_resource_raw("bundle_upgrade_control", value);
    if (!reply) return fail(from_client_error(std::move(reply.error())));
    return std::move(*reply);
  };
  auto job = start_blocking_job<Result<std::vector<std::uint8_t>, SdkError>>(std::move(body));
  auto sent = co_await job.async_recv();
  if (!sent || !*sent)
    co_return fail(SdkError::internal("bundle_upgrade_control: background task failed"));
  auto& reply = **sent;
  bool refused = false;
  if (reply) {
    if (bundle_reply_accepted(*reply)) {
      OVIX_LOG_INFO(
          kUpgradeJointTarget,
          "Bundle upgrade target set: device_type=0x{:04X}, bitmap=0x{:08X}, upgrade_self={}",
          context.device_type, context.slave_bitmap, context.upgrade_self);
      co_return Result<void, SdkError>{};
    }
    OVIX_LOG_WARN(kUpgradeJointTarget, "bundle_upgrade_control reply not accepted: {}",
                  bytes_list(*reply));
    refused = true;
  } else if (reply.error().kind() == SdkError::Kind::Internal &&
             reply.error().text().find("Server error") != std::string::npos) {
    OVIX_LOG_WARN(kUpgradeJointTarget, "bundle_upgrade_control SET rejected by device: {}",
                  reply.error().message());
    refused = true;
  }
  if (!refused) co_return fail(std::move(reply.error()));
  if (context.device) {
    auto read_code = get_within_2s<std::uint16_t>(*context.device, "slave_upgrade_error");
    const auto code = co_await std::move(read_code);
    if (code && *code != 0) {
      co_return fail(
          SdkError::internal("device rejected upgrade target: " + upgrade_error_text(*code)));
    }
  }
  co_return fail(SdkError::internal("device rejected upgrade target (no reason reported)"));
}

asio::awaitable<SdkError> with_failed_nodes(JointUpgradeContext& context, SdkError error) {
  if (context.last_error_code != kSlaveFailure || !context.device ||
      error.kind() != SdkError::Kind::Internal) {
    co_return error;
  }
  auto read_status =
      get_within_2s<std::vector<std::uint8_t>>(*context.device, "slave_upgrade_status");
  const auto bytes = co_await std::move(read_status);
  if (!bytes) co_return error;
  const auto records = parse_slave_status(*bytes);
  if (!records) co_return error;
  const auto failed = failed_modules_text(*records);
  if (!failed) co_return error;
  co_return SdkError::internal(fmt::format("{}; failed nodes: {}", error.text(), *failed));
}

}  // namespace ovix::sdk
