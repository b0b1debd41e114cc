/*
 * Puts a device handle's listings into the forms the path and access checks take, resolves paths
 * to schema ids, and asks a silent device whether it still answers. The lookups compare whole
 * paths, and the first match in listing order wins. Nothing is kept between calls: each function
 * asks the handle for its listing again. The probe picks its request through the readable-resource
 * lookup, sends it from a detached thread and races the answer against a timer.
 */
#include "commands/param/param_device.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "base/channel/oneshot.hpp"
#include "base/thread_name.hpp"
#include "client/manager/client_manager.hpp"
#include "sdk/device/virtual_resources.hpp"

namespace ovix::cli {

std::vector<ListedResource> listed_resources(const sdk::OvixDevice& device) {
  std::vector<ListedResource> out;
  for (const sdk::DeviceResourceEntry& e : device.resource_list()) {
    out.push_back(
        {e.path, e.schema_id, AccessFlags{e.can_get, e.can_set, e.can_sub, e.can_pub, e.can_exec}});
  }
  return out;
}

PathListing path_listing(const sdk::OvixDevice& device) {
  PathListing listing;
  for (const sdk::DeviceResourceEntry& e : device.resource_names())
    listing.all_names.push_back(e.path);
  for (const sdk::DeviceResourceEntry& e : device.resource_list())
    listing.offered.push_back(e.path);
  for (const sdk::VirtualResourceSpec& spec : sdk::virtual_resource_specs(device.device_type())) {
    // A hidden definition may also stand in `offered`; `path_is_internal` then lets the offer win,
    // so no filtering is needed here.
    if ((spec.flags & sdk::kVirtualHidden) != 0) listing.internal_virtual.emplace_back(spec.name);
  }
  return listing;
}

bool names_internal_resource(const sdk::OvixDevice& device, std::string_view path) {
  return path_is_internal(path_listing(device), path);
}

std::optional<core::SchemaId> resource_schema_id(const sdk::OvixDevice& device,
                                                 std::string_view path) {
  for (const sdk::DeviceResourceEntry& e : device.resource_list()) {
    if (e.path == path) return e.schema_id;
  }
  return std::nullopt;
}

std::optional<core::SchemaId> parameter_schema_id(const sdk::OvixDevice& device,
                                                  std::string_view path) {
  // The typed spelling goes first, so a resource listed with a dot in its path is found as it
  // stands. "sensor.gain" misses here and is then looked up as "sensor/gain".
  if (auto id = resource_schema_id(device, path)) return id;
  return resource_schema_id(device, to_slash_path(path));
}

std::optional<core::SchemaId> topic_schema_id(const sdk::OvixDevice& device,
                                              std::string_view path) {
  // Topic entries go first: when a path is both a topic and a resource, the topic's id is
  // returned. No slash form is tried.
  for (const sdk::DeviceTopicEntry& e : device.topic_list_all()) {
    if (e.path == path) return e.schema_id;
  }
  return resource_schema_id(device, path);
}

std::optional<std::string> first_readable_device_resource(const sdk::OvixDevice& device) {
  for (const sdk::DeviceResourceEntry& e : device.resource_list()) {
    if (e.can_get && !device.is_virtual_resource(e.path)) return e.path;
  }
  return std::nullopt;
}

asio::awaitable<bool> probe_device_online(sdk::OvixDevice device) {
  using namespace asio::experimental::awaitable_operators;
  if (!device.connection() || !device.connection()->backend_is_connected()) co_return false;
  // The thread owns the sending end and its own copy of the device handle, so it uses nothing of
  // this coroutine's frame, which may be gone before a slow request returns.
  auto [answer, answered] = base::channel::make_oneshot<bool>();
  // The request blocks; it runs on a thread of its own, which is left to finish on its own
  // when the second runs out.
  std::thread([device, answer = std::move(answer)]() mutable {
    base::name_this_thread("param-device");
    bool ok = false;
    if (const auto path = first_readable_device_resource(device)) {
      // Only success counts: the payload is dropped, and an error result is sent as false.
      ok = device.get_raw(*path).has_value();
    } else {
      ok = device.sync_time().has_value();
    }
    (void)answer.send(ok);
  }).detach();
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
  // On the caller's strand: `run_until_ctrl_c`'s, or that of `sub_wait_after_timeout`'s race.
  auto won = co_await (answered.async_recv(asio::use_awaitable) ||
                       limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // Index 0 is the received answer, index 1 the timer. The `||` operator cancels the loser, but
  // that ends only the wait, not the request on the thread.
  if (won.index() != 0) co_return false;
  const auto& received = std::get<0>(won);
  // `received` is tested before it is read; no value and a sent false both give false.
  co_return received&&* received;
}

}  // namespace ovix::cli
