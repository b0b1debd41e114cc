#pragma once

// The virtual parameters of a device read and written through the device handle's typed GET
// and SET, by the parameter's schema id.

#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "core/schema/fields.hpp"

namespace ovix::sdk {
class OvixDevice;
}

namespace ovix::cli {

/// Reads the virtual parameter `path` as the type of `id` and gives its JSON value; none when
/// `id` has no member type. A failure carries the handle's `SdkError`.
Result<std::optional<base::json::Value>, CommandFailure> dispatch_typed_get(
    const sdk::OvixDevice& device, std::string_view path, core::SchemaId id);

/// Reads `value_text` as JSON text of the type of `id` (a float field that would be infinite is
/// refused) and writes it to the virtual parameter `path`. False when `id` has no member type.
/// A failure carries the JSON reader's message, or the handle's `SdkError`.
Result<bool, CommandFailure> dispatch_typed_set(const sdk::OvixDevice& device,
                                                std::string_view path, core::SchemaId id,
                                                std::string_view value_text);

}  // namespace ovix::cli
