// Feeds arbitrary bytes to the telemetry queue's readers: as a queue file on disk (opened,
// inflated within its cap, read as an event batch) and as a bare batch. No crash, no
// inflation past the cap, and a batch accepted only when it holds exactly its events: written
// again, they give the same bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "sdk/telemetry/queue.hpp"

namespace {

// One file of a folder of this process's own, rewritten for each input.
const std::filesystem::path& queue_file() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "queue-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return std::filesystem::path(dir) / "1766000000000";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto batch = parse_event_batch(bytes)) {
    if (serialize_event_batch(*batch) != bytes) std::abort();
  }
  constexpr std::size_t kCap = 1 << 16;
  if (const auto inflated = gunzip(bytes, kCap); inflated && inflated->size() > kCap) std::abort();

  const int fd = ::open(queue_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (const auto events = queue_read_file(queue_file())) {
    const std::string again = serialize_event_batch(*events);
    const auto reread = parse_event_batch(again);
    if (!reread || *reread != *events) std::abort();
    const auto inflated = gunzip(bytes, kQueueFileReadLimit);
    if (!inflated || *inflated != again) std::abort();
  }
  return 0;
}
