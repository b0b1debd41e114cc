#include "sdk/device/device_catalog.hpp"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "client/runtime.hpp"
#include "sdk/device/hand2_handlers.hpp"
#include "sdk/device/virtual_resources.hpp"

namespace ovix::sdk {
namespace {

class RealtimeRootDecoder final : public RootStreamDecoder {
 public:
  void decode(std::span<const std::uint8_t> payload, FanoutOutputs& outputs) override {
    auto open = [&](const char* name) -> FanoutOutput* {
      auto it = outputs.find(name);
      if (it == outputs.end() || (it->second.closed && it->second.closed->load())) return nullptr;
      return &it->second;
    };
    FanoutOutput* states = open("joint_states");
    FanoutOutput* diagnostics = open("joint_diagnostics");
    // The closed flag names one subscription instance: a new one is a new channel.
    auto out = splitter_.split(payload, states != nullptr,
                               diagnostics ? diagnostics->closed.get() : nullptr);
    if (states && out.joint_states) {
      (void)states->sender.send(
          std::make_shared<const std::vector<std::uint8_t>>(std::move(*out.joint_states)));
    }
    if (diagnostics && out.joint_diagnostics) {
      (void)diagnostics->sender.send(
          std::make_shared<const std::vector<std::uint8_t>>(std::move(*out.joint_diagnostics)));
    }
  }

 private:
  // The link statistics reach the diagnostics entries once the device handle supplies them.
  RealtimeStreamSplitter splitter_{nullptr};
};

// One of the two topics split from the hand's root stream, for a root stream the hub opened
// without its fan-out: each message of `primary` split and forwarded, until the root stream
// ends or nobody listens any more.
asio::awaitable<void> forward_realtime_split(HubMessageReceiver primary, HubSender out, bool states) {
  RealtimeStreamSplitter splitter{nullptr};
  const int channel = 0;  // one output channel for the task's whole life
  for (;;) {
    auto item = co_await primary.async_recv(asio::use_awaitable);
    if (!item) {
      if (item.error().code == base::channel::ChannelErrc::kLagged) continue;
      co_return;
    }
    auto parts = splitter.split(**item, states, states ? nullptr : &channel);
    auto& part = states ? parts.joint_states : parts.joint_diagnostics;
    if (!part) continue;
    if (!out.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(*part)))) co_return;
  }
}

VirtualHandlerSpawnFn realtime_split_handler(bool states) {
  return [states](HubMessageReceiver primary, std::shared_ptr<SdkParamStore>, VirtualHandlerParams,
                  client::Runtime& runtime) -> Result<HubMessageReceiver, SdkError> {
    auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(1024);
    asio::co_spawn(asio::make_strand(runtime.executor()),
                   forward_realtime_split(std::move(primary), std::move(sender), states),
                   asio::detached);
    return std::move(receiver);
  };
}

}  // namespace

std::unique_ptr<RootStreamDecoder> make_realtime_root_decoder() {
  return std::make_unique<RealtimeRootDecoder>();
}

void install_device_catalog(VirtualCatalogRegistry& catalog) {
  for (std::uint8_t device_class :
       {core::kDeviceClassGlove, core::kDeviceClassHand2, core::kDeviceClassExample}) {
    catalog.set_table(device_class, virtual_resource_specs(device_class));
  }
  catalog.set_handler(core::kDeviceClassHand2, "joint_states", realtime_split_handler(true));
  catalog.set_handler(core::kDeviceClassHand2, "joint_diagnostics", realtime_split_handler(false));
  catalog.set_root_stream_resolver(
      core::kDeviceClassHand2, [](std::string_view path) -> std::optional<RootStreamRoute> {
        if (path != "realtime_stream" && path != "joint_states" && path != "joint_diagnostics") {
          return std::nullopt;
        }
        return RootStreamRoute{"realtime_stream",
                               [](const std::shared_ptr<SdkParamStore>&) {
                                 return make_realtime_root_decoder();
                               }};
      });
}

void ensure_device_catalog() {
  static std::once_flag once;
  std::call_once(once, [] { install_device_catalog(process_virtual_catalog()); });
}

}  // namespace ovix::sdk
