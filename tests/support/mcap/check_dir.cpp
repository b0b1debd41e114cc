/*
 * Writes a test's MCAP bytes to a folder on disk, with a JSON description of its messages beside
 * them in which message data stands as hex text from to_hex. With no folder named by the
 * environment or the build, nothing is written.
 */
#include "support/mcap/check_dir.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ovix::test::mcap {

void leave_for_check(std::string_view name, std::string_view bytes, const Sidecar& sidecar) {
  const char* dir = std::getenv("OVIX_MCAP_CHECK_DIR");
#ifdef OVIX_MCAP_CHECK_DIR_DEFAULT
  if (dir == nullptr || *dir == '\0') dir = OVIX_MCAP_CHECK_DIR_DEFAULT;
#endif
  // An empty variable counts as unset, so both the null and the empty case end here unless the
  // build supplied a default folder.
  if (dir == nullptr || *dir == '\0') return;
  const std::filesystem::path base = std::filesystem::path(dir) / std::string(name);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(base.string() + ".mcap", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string json = fmt::format("{{\"partial\":{},\"messages\":[", sidecar.partial);
  for (std::size_t i = 0; i < sidecar.messages.size(); ++i) {
    const Message& m = sidecar.messages[i];
    // 64-bit times as texts: JSON numbers lose precision above 2^53 in JavaScript.
    fmt::format_to(std::back_inserter(json),
                   "{}{{\"channel\":{},\"sequence\":{},\"log_time\":\"{}\",\"publish_time\":\"{}\","
                   "\"data\":\"{}\"}}",
                   i == 0 ? "" : ",", m.channel_id, m.sequence, m.log_time, m.publish_time,
                   to_hex(m.data));
  }
  json += "]}\n";
  std::ofstream(base.string() + ".json", std::ios::trunc) << json;
}

}  // namespace ovix::test::mcap
