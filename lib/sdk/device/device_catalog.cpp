#include "sdk/device/device_catalog.hpp"

#include <mutex>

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

}  // namespace

std::unique_ptr<RootStreamDecoder> make_realtime_root_decoder() {
  return std::make_unique<RealtimeRootDecoder>();
}

void install_device_catalog(VirtualCatalogRegistry& catalog) {
  for (std::uint8_t device_class :
       {core::kDeviceClassGlove, core::kDeviceClassHand2, core::kDeviceClassExample}) {
    catalog.set_table(device_class, virtual_resource_specs(device_class));
  }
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
