/*
 * Turns a schema id known only at run time into a call on one concrete C++ type. Each dispatch
 * function hands visit_cli_schema a lambda that stores a pointer to the matching instance of
 * typed_get or typed_set, and makes the call once the visit is over. The typed functions convert
 * between JSON and the type and talk to the device handle, and the small helpers above them wrap
 * each outcome.
 */
#include "commands/param/param_typed.hpp"

#include "commands/param/param_codec.hpp"
#include "commands/param/param_schema.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli {
namespace {

using GetResult = Result<std::optional<base::json::Value>, CommandFailure>;
using SetResult = Result<bool, CommandFailure>;

// The outcomes of the typed GET and SET, built once here rather than in every type's instance.
GetResult got_value(base::json::Value value) {
  return std::optional<base::json::Value>(std::move(value));
}
[[gnu::cold]] GetResult get_failed(sdk::SdkError error) {
  return fail(CommandFailure(std::move(error)));
}
[[gnu::cold]] SetResult set_failed(sdk::SdkError error) {
  return fail(CommandFailure(std::move(error)));
}
[[gnu::cold]] SetResult value_refused(const base::json::Error& error) {
  return fail(CommandFailure(error.text()));
}
[[gnu::cold]] SetResult infinite_float_refused() {
  return fail(CommandFailure(std::string(kInfiniteFloatMessage))
                  .context("value does not match the expected type"));
}

template <class T>
GetResult typed_get(const sdk::OvixDevice& device, std::string_view path) {
  auto value = device.get<T>(path);
  if (!value) return get_failed(std::move(value.error()));
  return got_value(core::codec::to_json_value(*value));
}

template <class T>
SetResult typed_set(const sdk::OvixDevice& device, std::string_view path,
                    std::string_view value_text) {
  // Text that cannot be read as T ends here, before the device is contacted.
  auto value = core::codec::from_json_text<T>(value_text);
  if (!value) return value_refused(value.error());
  // This has to come before the write, so that a refused value is never sent.
  if (holds_infinite_float(*value)) return infinite_float_refused();
  if (auto written = device.set<T>(path, *value); !written)
    return set_failed(std::move(written.error()));
  return true;
}

}  // namespace

GetResult dispatch_typed_get(const sdk::OvixDevice& device, std::string_view path,
                             core::SchemaId id) {
  using Get = GetResult (*)(const sdk::OvixDevice&, std::string_view);
  Get get = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { get = &typed_get<T>; });
  // The pointer is still null when the visit never called the lambda. The empty optional is a
  // success, so callers test the result first and then the optional.
  if (get == nullptr) return std::optional<base::json::Value>();
  return get(device, path);
}

SetResult dispatch_typed_set(const sdk::OvixDevice& device, std::string_view path,
                             core::SchemaId id, std::string_view value_text) {
  using Set = SetResult (*)(const sdk::OvixDevice&, std::string_view, std::string_view);
  Set set = nullptr;
  visit_cli_schema(id, [&]<class T>(core::TypeTag<T>) { set = &typed_set<T>; });
  // False is likewise a success value, and value_text has not been parsed by then: even malformed
  // text gives false here, not a JSON error.
  if (set == nullptr) return false;
  return set(device, path, value_text);
}

}  // namespace ovix::cli
