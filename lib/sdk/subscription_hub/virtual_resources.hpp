#pragma once

// What the subscription hub knows of a device class's SDK-side resources: the descriptor table
// (parameters, computed topics, actions), the spawn functions of the topics' handlers, and the
// root streams from which several topics are cut out. The device layer fills the process-wide
// catalog; tests build catalogs of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/result.hpp"
#include "client/message/command.hpp"
#include "sdk/error.hpp"

namespace ovix::client {
class Runtime;
}

namespace ovix::sdk {

class SdkParamStore;

/// One message in a hub channel: a payload's bytes as received or computed, shared.
using HubMessage = client::StreamBytes;
using HubSender = base::channel::BroadcastSender<HubMessage>;
using HubMessageReceiver = base::channel::BroadcastReceiver<HubMessage>;
/// The identity of one instance of a hub subscription; set when it ends.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

inline ClosedFlag make_closed_flag() { return std::make_shared<std::atomic<bool>>(false); }

/// Access kinds of a resource.
enum class Access : std::uint8_t { Get = 0, Set = 1, Sub = 2, Pub = 3, Action = 4 };

/// A set of access kinds as a bit mask (bit n for kind n).
struct AccessSet {
  std::uint8_t bits = 0;
  constexpr AccessSet() = default;
  constexpr AccessSet(std::initializer_list<Access> kinds) {
    for (Access a : kinds) bits |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(a));
  }
  constexpr bool has(Access a) const { return (bits >> static_cast<unsigned>(a)) & 1u; }
};

/// Flag bits of a descriptor's flags word (its low 16 bits are the value's schema id).
inline constexpr std::uint32_t kVirtualHidden = 1u << 16;
inline constexpr std::uint32_t kVirtualGlobal = 1u << 24;

/// Static descriptor of one SDK-side resource of a device class.
struct VirtualResourceSpec {
  std::string_view name;
  std::span<const std::string_view> inputs;           ///< required inputs, in order
  std::span<const std::string_view> optional_inputs;  ///< device resources only
  AccessSet access;
  std::uint32_t flags = 0;

  constexpr std::uint16_t value_schema_id() const { return static_cast<std::uint16_t>(flags); }
  constexpr bool is_hidden() const { return (flags & kVirtualHidden) != 0; }
  constexpr bool is_global() const { return (flags & kVirtualGlobal) != 0; }
  constexpr bool can_get() const { return access.has(Access::Get); }
  constexpr bool can_set() const { return access.has(Access::Set); }
  constexpr bool can_sub() const { return access.has(Access::Sub); }
  constexpr bool can_pub() const { return access.has(Access::Pub); }
  constexpr bool can_exec() const { return access.has(Access::Action); }
};

/// The first descriptor of `table` named `name`, or nullptr.
constexpr const VirtualResourceSpec* find_virtual_resource(
    std::span<const VirtualResourceSpec> table, std::string_view name) {
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

/// Inputs handed to a handler that are not streams: input name to the bytes of an SDK-side
/// parameter's TOML value text (empty when not stored) or of a device resource read once.
using VirtualHandlerParams = std::unordered_map<std::string, std::vector<std::uint8_t>>;

/// Starts a computed topic's handler: given the receiver of the first stream input (closed
/// and empty when the topic has none), the device's parameter store, the other inputs and the
/// hub's runtime (where it spawns its tasks), returns the receiver of its output messages.
using VirtualHandlerSpawnFn = std::function<Result<HubMessageReceiver, SdkError>(
    HubMessageReceiver primary, std::shared_ptr<SdkParamStore> store, VirtualHandlerParams params,
    client::Runtime& runtime)>;

/// One derived topic registered with a root stream: its channel and the closed flag of the
/// derived subscription.
struct FanoutOutput {
  HubSender sender;
  ClosedFlag closed;
};
/// Derived topic path to its registration.
using FanoutOutputs = std::unordered_map<std::string, FanoutOutput>;

/// Splits each message of a root stream into the derived topics registered with it.
class RootStreamDecoder {
 public:
  virtual ~RootStreamDecoder() = default;
  /// Decodes one root payload and sends the derived messages on the registered channels (a
  /// send without receivers is ignored). Runs with the fanout's lock held.
  virtual void decode(std::span<const std::uint8_t> payload, FanoutOutputs& outputs) = 0;
};

/// Builds a class's root decoder from a device's parameter store; nullptr when it cannot.
using RootDecoderFactory =
    std::function<std::unique_ptr<RootStreamDecoder>(const std::shared_ptr<SdkParamStore>&)>;

/// The root stream that a path of a class is cut out of.
struct RootStreamRoute {
  std::string root;
  RootDecoderFactory make_decoder;
};

/// A class's root-stream resolver: the route of a path, or none.
using RootStreamResolver = std::function<std::optional<RootStreamRoute>(std::string_view path)>;

/// The SDK-side resources of every device class.
class VirtualCatalog {
 public:
  virtual ~VirtualCatalog() = default;
  /// The class's descriptors in table order (empty for a class without a table).
  virtual std::span<const VirtualResourceSpec> specs(std::uint8_t device_class) const = 0;
  /// The spawn function of a topic's handler; empty when none is installed.
  virtual VirtualHandlerSpawnFn handler(std::uint8_t device_class, std::string_view name) const = 0;
  /// The root stream `path` is cut out of, for classes with a resolver.
  virtual std::optional<RootStreamRoute> root_stream(std::uint8_t device_class,
                                                     std::string_view path) const = 0;

  /// The first descriptor named `name`, or nullptr.
  const VirtualResourceSpec* find(std::uint8_t device_class, std::string_view name) const;
};

/// A catalog filled at run time: tables, handlers and resolvers per class. Thread-safe; the
/// tables it is given must outlive it (they are static data).
class VirtualCatalogRegistry final : public VirtualCatalog {
 public:
  void set_table(std::uint8_t device_class, std::span<const VirtualResourceSpec> specs);
  /// Installs (or with an empty function removes) the handler of topic `name`.
  void set_handler(std::uint8_t device_class, std::string name, VirtualHandlerSpawnFn fn);
  void set_root_stream_resolver(std::uint8_t device_class, RootStreamResolver resolver);

  std::span<const VirtualResourceSpec> specs(std::uint8_t device_class) const override;
  VirtualHandlerSpawnFn handler(std::uint8_t device_class, std::string_view name) const override;
  std::optional<RootStreamRoute> root_stream(std::uint8_t device_class,
                                             std::string_view path) const override;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint8_t, std::span<const VirtualResourceSpec>> tables_;
  std::unordered_map<std::uint8_t, std::unordered_map<std::string, VirtualHandlerSpawnFn>>
      handlers_;
  std::unordered_map<std::uint8_t, RootStreamResolver> resolvers_;
};

/// The process-wide catalog that the device layer fills and the process-wide hub reads.
VirtualCatalogRegistry& process_virtual_catalog();
/// The same catalog as a shared handle (never freed).
std::shared_ptr<VirtualCatalog> process_virtual_catalog_handle();

}  // namespace ovix::sdk
