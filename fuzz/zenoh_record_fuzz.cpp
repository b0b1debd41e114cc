// The session record decoder under arbitrary bytes from a peer: it must return a record or an
// error, never crash or reserve more than the input holds; a record it returns must encode
// back to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "zenoh/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  (void)ovix::zenoh::decode_record_length(body);
  auto record = ovix::zenoh::decode_record(body);
  if (!record) return 0;
  const std::string framed = ovix::zenoh::encode_record(*record);
  if (framed.size() != size + ovix::zenoh::kRecordHeaderBytes) std::abort();
  if (std::memcmp(framed.data() + ovix::zenoh::kRecordHeaderBytes, data, size) != 0) std::abort();
  return 0;
}
