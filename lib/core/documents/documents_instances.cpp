// The JSON codecs of the document types, instantiated once (one shard of the types per
// compilation; see core/schema/shard.hpp).
#include "core/codec/json_text_impl.hpp"
#include "core/codec/json_value_impl.hpp"
#include "core/codec/json_write_impl.hpp"
#include "core/documents/documents.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {
namespace documents_shard {

// Each item brings a leading comma, so the list starts with a filler `void` that gives the first
// comma something to follow. DropFirst then removes it.
#define OVIX_INTERNAL_DOCUMENT_ITEM(T) , T
using DocumentTypes =
    internal::DropFirst<TypeList<void OVIX_DOCUMENT_TYPES(OVIX_INTERNAL_DOCUMENT_ITEM)>>::type;
#undef OVIX_INTERNAL_DOCUMENT_ITEM

// The position in the list decides the shard: with four shards, the type at position 6 goes to
// shard 6 % 4 = 2.
template <class T>
inline constexpr bool kInThisShard = shard::position_in<T>(DocumentTypes{}) % OVIX_SHARDS
                                     == OVIX_SHARD;

}  // namespace documents_shard

// As OVIX_SHARD_INSTANCES, with the documents' own positions deciding the shard.
template <class T, bool = documents_shard::kInThisShard<T>>
struct EmitDocument {};
template <class T>
struct EmitDocument<T, true> {
  // Taking the addresses makes the compiler instantiate these six codec functions for T.
  static const decltype(std::make_tuple(
      &codec::from_json_text<T>, &codec::read_json_text<T>, &codec::write_json<T>,
      &codec::to_json_text<T>, &codec::to_json_value<T>, &codec::from_json_value<T>)) functions;
};
template <class T>
const decltype(std::make_tuple(&codec::from_json_text<T>, &codec::read_json_text<T>,
                               &codec::write_json<T>, &codec::to_json_text<T>,
                               &codec::to_json_value<T>,
                               &codec::from_json_value<T>)) EmitDocument<T, true>::functions{
    &codec::from_json_text<T>, &codec::read_json_text<T>, &codec::write_json<T>,
    &codec::to_json_text<T>,   &codec::to_json_value<T>,  &codec::from_json_value<T>};

// An explicit instantiation also defines the static member, and with it the codecs. For a type of
// another shard it picks the empty general template and emits none.
#define OVIX_INTERNAL_EMIT(T) template struct EmitDocument<T>;
OVIX_DOCUMENT_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
