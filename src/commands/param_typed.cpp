/*
 * Reads and writes one device parameter with JSON on the caller's side, its C++ type chosen at run
 * time from the schema id. Both dispatchers let visit_cli_schema pick the typed_get or typed_set
 * instance and call it through a function pointer. An id without a type is not a failure: the get
 * yields an empty optional, the set yields false, and the device is not called.
 */
#include "commands/param_typed.hpp"

#include "commands/param_codec.hpp"
#include "commands/param_schema.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli {
namespace {

template <class T>
Result<std::optional<base::json::Value>, CommandFailure> typed_get(const sdk::OvixDevice& device,
                                                                   std::string_view path) {
  auto value = device.get<T>(path);
  if (!value) return fail(CommandFailure(std::move(value.error())));
  return std::optional<base::json::Value>(core::codec::to_json_value(*value));
}

template <class T>
Result<bool, CommandFailure> typed_set(const sdk::OvixDevice& device, std::string_view path,
                                       std::string_view value_text) {
  auto value = core::codec::from_json_text<T>(value_text);
  if (!value) return fail(CommandFailure(value.error().text()));
  // Parsing and this test both come before device.set, so a value that fails either one is not
  // sent to the device.
  if (holds_infinite_float(*value)) {
    return fail(CommandFailure(std::string(kInfiniteFloatMessage))
                    .context("value does not match the expected type"));
  }
  if (auto written = device.set<T>(path, *value); !written) {
    return fail(CommandFailure(std::move(written.error())));
  }
  // True means that the device accepted the write; false comes only from the dispatcher, for an id
  // without a type.
  return true;
}

}  // namespace

Result<std::optional<base::json::Value>, CommandFailure> dispatch_typed_get(
    const sdk::OvixDevice& device, std::string_view path, core::SchemaId id) {
  using Get = Result<std::optional<base::json::Value>, CommandFailure> (*)(const sdk::OvixDevice&,
                                                                           std::string_view);
  Get get = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { get = &typed_get<T>; });
  // This is a success holding an empty optional, so a caller has three cases to tell apart: a
  // failure, no type for the id, and a JSON value.
  if (get == nullptr) return std::optional<base::json::Value>();
  return get(device, path);
}

Result<bool, CommandFailure> dispatch_typed_set(const sdk::OvixDevice& device, std::string_view path,
                                                core::SchemaId id, std::string_view value_text) {
  using Set = Result<bool, CommandFailure> (*)(const sdk::OvixDevice&, std::string_view,
                                               std::string_view);
  Set set = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { set = &typed_set<T>; });
  if (set == nullptr) return false;
  return set(device, path, value_text);
}

}  // namespace ovix::cli
