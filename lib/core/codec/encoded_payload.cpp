/*
 * Joins type name, form and reason into one message; calling type_name here delays building the
 * name until a decode fails.
 */
#include "core/codec/encoded_payload.hpp"

namespace ovix::core::codec {

std::string decode_failure_text(std::string (*type_name)(), std::string_view how,
                                std::string_view reason) {
  std::string text = "Failed to deserialize " + type_name();
  text += how;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace ovix::core::codec
