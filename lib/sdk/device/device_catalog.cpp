#include "sdk/device/device_catalog.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "sdk/device/glove/handlers/glove_handlers.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_pipeline.hpp"
#include "sdk/device/hand2/diagnostics/hand_comm.hpp"
#include "sdk/device/hand2/hand2_handlers.hpp"
#include "sdk/device/virtual_resources.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/stream_stats.hpp"

namespace ovix::sdk {
namespace {

// The link statistics of the device `serial_number` at this instant.
RealtimeStreamSplitter::CommSource comm_source(std::string serial_number) {
  return [serial_number = std::move(serial_number)] {
    return hand_comm_snapshot(comm_diag_snapshot(serial_number), std::chrono::steady_clock::now());
  };
}

class RealtimeRootDecoder final : public RootStreamDecoder {
 public:
  explicit RealtimeRootDecoder(std::string serial_number)
      : serial_number_(serial_number), splitter_{comm_source(std::move(serial_number))} {}

  void decode(std::span<const std::uint8_t> payload, FanoutOutputs& outputs) override {
    auto open = [&](const std::string& name) -> FanoutOutput* {
      auto it = outputs.find(name);
      if (it == outputs.end() || (it->second.closed && it->second.closed->load())) return nullptr;
      return &it->second;
    };
    FanoutOutput* states = open(states_name_);
    FanoutOutput* diagnostics = open(diagnostics_name_);
    // The closed flag names one subscription instance: a new one is a new channel.
    auto out = splitter_.split(payload, states != nullptr,
                               diagnostics ? diagnostics->closed.get() : nullptr);
    if (states && out.joint_states) (void)states->sender.send(std::move(out.joint_states));
    if (diagnostics && out.joint_diagnostics &&
        diagnostics->sender.send(std::move(out.joint_diagnostics))) {
      update_hand2_fault_log(splitter_.fault_states(), serial_number_, out.diagnostics_entries);
    }
  }

 private:
  // The outputs' names, made once rather than for every lookup.
  const std::string states_name_{"joint_states"};
  const std::string diagnostics_name_{"joint_diagnostics"};
  std::string serial_number_;
  RealtimeStreamSplitter splitter_;
};

// What a handler produced, as the message sent: its bytes moved into a shared buffer, or a
// buffer of the handler's own as it is.
client::StreamBytes as_message(std::optional<std::vector<std::uint8_t>>&& produced) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*produced));
}
client::StreamBytes as_message(client::StreamBytes&& produced) { return std::move(produced); }

// A handler's task: each message of `primary` turned into at most one message of the topic by
// `step` (its lost messages reported to `lost`), until the input ends or nobody listens.
template <class Step, class Lost>
asio::awaitable<void> forward_each(HubMessageReceiver primary, HubSender out, Step step,
                                   Lost lost) {
  for (;;) {
    auto item = co_await primary.async_recv(asio::use_awaitable);
    if (!item) {
      if (item.error().code != base::channel::ChannelErrc::Lagged) co_return;
      lost(item.error().missed);
      continue;
    }
    auto produced = step(std::span<const std::uint8_t>(**item));
    if (!produced) continue;
    if (!out.send(as_message(std::move(produced)))) co_return;
  }
}

// A handler whose state `make_state(store)` builds once per started topic.
template <class MakeState>
VirtualHandlerSpawnFn message_handler(MakeState make_state) {
  return [make_state](HubMessageReceiver primary, std::shared_ptr<SdkParamStore> store,
                      VirtualHandlerParams,
                      client::Runtime& runtime) -> Result<HubMessageReceiver, SdkError> {
    auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(1024);
    auto state = make_state(*store);
    auto step = [state](std::span<const std::uint8_t> payload) {
      return state->on_message(payload);
    };
    auto lost = [state](std::uint64_t count) { state->on_lag(count); };
    asio::co_spawn(
        asio::make_strand(runtime.executor()),
        forward_each(std::move(primary), std::move(sender), std::move(step), std::move(lost)),
        asio::detached);
    return std::move(receiver);
  };
}

constexpr std::string_view kRealtimeStream = "realtime_stream";

// One of the two topics split from the hand's root stream, for a root stream the hub opened
// without its fan-out.
class RealtimeSplitState {
 public:
  RealtimeSplitState(bool states, std::string serial_number)
      : states_(states),
        serial_number_(serial_number),
        splitter_{comm_source(std::move(serial_number))} {}
  client::StreamBytes on_message(std::span<const std::uint8_t> payload) {
    auto parts = splitter_.split(payload, states_, states_ ? nullptr : this);
    if (states_) return std::move(parts.joint_states);
    // The message is sent right after this returns.
    if (parts.joint_diagnostics) {
      update_hand2_fault_log(splitter_.fault_states(), serial_number_, parts.diagnostics_entries);
    }
    return std::move(parts.joint_diagnostics);
  }
  // The input lost `count` messages: counted against the device's input stream and logged.
  void on_lag(std::uint64_t count) {
    record_subscription_lag(serial_number_, kRealtimeStream, count);
    OVIX_LOG_WARN(kHand2HandlersTarget, "{}: lagged {} messages", kRealtimeStream, count);
  }

 private:
  bool states_;
  std::string serial_number_;
  RealtimeStreamSplitter splitter_;
};

}  // namespace

std::unique_ptr<RootStreamDecoder> make_realtime_root_decoder(std::string serial_number) {
  return std::make_unique<RealtimeRootDecoder>(std::move(serial_number));
}

void install_device_catalog(VirtualCatalogRegistry& catalog) {
  for (std::uint8_t device_class :
       {core::kDeviceClassGlove, core::kDeviceClassHand2, core::kDeviceClassExample}) {
    catalog.set_table(device_class, virtual_resource_specs(device_class));
  }
  glove::install_glove_handlers(catalog);
  catalog.set_handler(core::kDeviceClassHand2, "joint_states",
                      message_handler([](const SdkParamStore& store) {
                        return std::make_shared<RealtimeSplitState>(true, store.device_sn());
                      }));
  catalog.set_handler(core::kDeviceClassHand2, "joint_diagnostics",
                      message_handler([](const SdkParamStore& store) {
                        return std::make_shared<RealtimeSplitState>(false, store.device_sn());
                      }));
  catalog.set_handler(core::kDeviceClassHand2, "diagnostics", diagnostics_topic_handler());
  for (std::string_view finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    catalog.set_handler(core::kDeviceClassHand2, "fingertip/" + std::string(finger) + "/image",
                        message_handler([finger = std::string(finger)](const SdkParamStore& store) {
                          return std::make_shared<FingertipImageHandler>(store.device_sn(), finger);
                        }));
  }
  catalog.set_root_stream_resolver(
      core::kDeviceClassHand2, [](std::string_view path) -> std::optional<RootStreamRoute> {
        if (path != kRealtimeStream && path != "joint_states" && path != "joint_diagnostics") {
          return std::nullopt;
        }
        return RootStreamRoute{
            std::string(kRealtimeStream), [](const std::shared_ptr<SdkParamStore>& store) {
              return make_realtime_root_decoder(store ? store->device_sn() : std::string());
            }};
      });
}

void ensure_device_catalog() {
  static std::once_flag once;
  std::call_once(once, [] { install_device_catalog(process_virtual_catalog()); });
}

}  // namespace ovix::sdk
