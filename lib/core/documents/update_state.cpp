/*
 * Decodes saved update state by delegating to the shared JSON text decoder, instantiated for
 * `UpdateState`.
 */
#include "core/documents/update_state.hpp"

#include "core/codec/json_text.hpp"

namespace ovix::core::documents {

base::json::JsonResult<UpdateState> decode_update_state(std::string_view bytes) {
  return codec::from_json_text<UpdateState>(bytes);
}

}  // namespace ovix::core::documents
