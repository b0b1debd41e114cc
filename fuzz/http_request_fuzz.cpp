// The viewer servers' request-head parser under arbitrary bytes: never reads past the input,
// never crashes; a head it accepts, written out again, parses to the same request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "viz/http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::viz::http;
  const std::string input(reinterpret_cast<const char*>(data), size);  // exact-size heap copy
  const auto parsed = parse_request_head(input, 4096);
  if (parsed.status != ParseStatus::Complete) return 0;
  if (parsed.head_size > input.size() || parsed.head_size > 4096) std::abort();
  const Request& r = parsed.request;
  if (r.method.empty() || r.target.empty() || r.target.find(' ') != std::string::npos) std::abort();
  std::string again =
      r.method + " " + r.target + (r.minor_version ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  for (const auto& [k, v] : r.headers) again += k + ": " + v + "\r\n";
  again += "\r\n";
  const auto reparsed = parse_request_head(again, again.size() + 1);
  if (reparsed.status != ParseStatus::Complete) std::abort();
  if (reparsed.request.method != r.method || reparsed.request.target != r.target ||
      reparsed.request.headers != r.headers || reparsed.request.minor_version != r.minor_version) {
    std::abort();
  }
  (void)query_parameter(r.query(), "token");
  return 0;
}
