#pragma once

// Typed decoding straight from JSON text, without building a value tree. A record is read in
// its object form (members by name, in any order; unknown members are checked and skipped)
// or its array form (members by position, in declaration order). Every error carries the
// reader's message and its line and column.
// Declared here, instantiated for every message-schema type in codec_instances.cpp; the
// reader form `read_json_text` only for the documents, in core/documents/documents_instances.cpp.

#include <string_view>

#include "base/json/error.hpp"
#include "base/json/reader.hpp"

namespace ovix::core::codec {

/// Decodes one value of T from the whole text: whitespace only may follow it ("trailing
/// characters"). The nesting budget starts at 128.
template <class T>
base::json::JsonResult<T> from_json_text(std::string_view text);

/// Decodes one value of T at the reader's position, leaving the reader after it.
template <class T>
base::json::JsonResult<void> read_json_text(base::json::Reader& reader, T& out);

}  // namespace ovix::core::codec
