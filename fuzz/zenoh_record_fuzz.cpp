// The session record decoder under arbitrary bytes from a peer: it must return a record or an
// error, never crash or reserve more than the input holds; a record it returns must encode
// back to the very bytes it came from. Decoded into a record that held a put, the bytes give
// the same outcome and the same record.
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
  ovix::zenoh::Record kept = ovix::zenoh::Put{"ovix/kept/key", std::string(40, 'k')};
  auto into = ovix::zenoh::decode_record_into(body, kept);
  if (into.has_value() != record.has_value()) std::abort();
  if (!record) {
    if (into.error() != record.error()) std::abort();
    return 0;
  }
  if (!(kept == *record)) std::abort();
  const std::string framed = ovix::zenoh::encode_record(*record);
  if (framed.size() != size + ovix::zenoh::kRecordHeaderBytes) std::abort();
  if (std::memcmp(framed.data() + ovix::zenoh::kRecordHeaderBytes, data, size) != 0) std::abort();
  return 0;
}
