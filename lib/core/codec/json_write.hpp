#pragma once

// Message values written as JSON text field by field, in declaration order, without building
// a value tree: the form of documents that embed records directly. Floats are written in
// their shortest round-trip text of their own width, NaN and the infinities as null. An empty
// optional member is written as null, or left out when the record's traits set
// `json_omits_absent`.
// Declared here, instantiated for every message-schema type in codec_instances.cpp; the
// writer form `write_json` only for the documents, in core/documents/documents_instances.cpp.
// `to_json_text_into` is compiled where json_write_impl.hpp is included (its callers'
// instantiation files).

#include <string>

#include "base/json/write.hpp"

namespace ovix::core::codec {

/// Writes `value` as the writer's next value.
template <class T>
void write_json(base::json::Writer& writer, const T& value);

/// Writes `value` as the writer's next value in the form of its JSON value (`to_json_value`):
/// the members of every record in ascending byte order of their names, without building the
/// value. The text is the one the value's tree would write.
template <class T>
void write_json_key_order(base::json::Writer& writer, const T& value);

/// `value` as JSON text in `style` (compact or pretty), members in declaration order.
template <class T>
std::string to_json_text(const T& value, base::json::Style style = base::json::Style::Compact);

/// `to_json_text` appended to `out`, in the room `out` has (it reserves nothing itself): the
/// form for a caller that reuses its buffers.
template <class T>
void to_json_text_into(std::string& out, const T& value,
                       base::json::Style style = base::json::Style::Compact);

}  // namespace ovix::core::codec
