/*
 * Keeps the tables, handlers and root-stream resolvers of each device class in maps under one
 * mutex. Setters replace what a class had; lookups hand back copies, so a caller uses a result
 * without holding the lock. An unknown class yields an empty span, an empty function or no route,
 * not an error. The process-wide accessors both reach a single registry, created on first use.
 */
#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk {

const VirtualResourceSpec* VirtualCatalog::find(std::uint8_t device_class,
                                                std::string_view name) const {
  return find_virtual_resource(specs(device_class), name);
}

void VirtualCatalogRegistry::set_table(std::uint8_t device_class,
                                       std::span<const VirtualResourceSpec> specs) {
  std::lock_guard lock(mutex_);
  tables_[device_class] = specs;
}

void VirtualCatalogRegistry::set_handler(std::uint8_t device_class, std::string name,
                                         VirtualHandlerSpawnFn fn) {
  std::lock_guard lock(mutex_);
  if (fn) {
    handlers_[device_class][std::move(name)] = std::move(fn);
  } else if (auto it = handlers_.find(device_class); it != handlers_.end()) {
    // Removing from a class that has no handlers is a no-op and leaves no empty entry behind.
    it->second.erase(name);
  }
}

void VirtualCatalogRegistry::set_root_stream_resolver(std::uint8_t device_class,
                                                      RootStreamResolver resolver) {
  std::lock_guard lock(mutex_);
  resolvers_[device_class] = std::move(resolver);
}

std::span<const VirtualResourceSpec> VirtualCatalogRegistry::specs(
    std::uint8_t device_class) const {
  std::lock_guard lock(mutex_);
  auto it = tables_.find(device_class);
  // Only the view is copied; the descriptors stay in the caller's table.
  return it == tables_.end() ? std::span<const VirtualResourceSpec>{} : it->second;
}

VirtualHandlerSpawnFn VirtualCatalogRegistry::handler(std::uint8_t device_class,
                                                      std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto cls = handlers_.find(device_class);
  if (cls == handlers_.end()) return {};
  auto it = cls->second.find(std::string(name));
  return it == cls->second.end() ? VirtualHandlerSpawnFn{} : it->second;
}

std::optional<RootStreamRoute> VirtualCatalogRegistry::root_stream(std::uint8_t device_class,
                                                                   std::string_view path) const {
  RootStreamResolver resolver;
  {
    std::lock_guard lock(mutex_);
    auto it = resolvers_.find(device_class);
    // An empty stored resolver counts as none; calling it would throw std::bad_function_call.
    if (it == resolvers_.end() || !it->second) return std::nullopt;
    resolver = it->second;
  }
  // Runs on a copy after the lock is released: the mutex is not recursive, so a resolver that
  // called back into this registry would otherwise deadlock.
  return resolver(path);
}

VirtualCatalogRegistry& process_virtual_catalog() {
  // The downcast holds because the handle is always created with a VirtualCatalogRegistry, and
  // callers only get copies of the pointer.
  return static_cast<VirtualCatalogRegistry&>(*process_virtual_catalog_handle());
}

std::shared_ptr<VirtualCatalog> process_virtual_catalog_handle() {
  // The leaked shared_ptr keeps one reference for good, so code that runs during static
  // destruction can still use the catalog.
  static auto* catalog = new std::shared_ptr<VirtualCatalog>(
      std::make_shared<VirtualCatalogRegistry>());  // never destroyed
  return *catalog;
}

}  // namespace ovix::sdk
