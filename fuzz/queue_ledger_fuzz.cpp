// Feeds arbitrary bytes to the telemetry queue ledger's readers: as a ledger header, and as a
// ledger file on disk whose header the input's first bytes fill (so that it checks) and whose
// oldest-file entries are the rest. No crash, no read past the entries' limit, a header that
// decodes encodes to a header that decodes to the same state, and every entry read lies within
// the file, in order, with a name a queue file can have.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "sdk/telemetry/queue_ledger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ovix::sdk::detail;

// The queue folder of this process's own; its ledger is rewritten for each input.
const fs::path& queue_dir() {
  static const fs::path path = [] {
    std::string dir = (fs::temp_directory_path() / "ledger-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    const fs::path queue = fs::path(dir) / "queue";
    fs::create_directory(queue);
    return queue;
  }();
  return path;
}

std::uint64_t take_u64(std::string_view& bytes) {
  std::uint64_t v = 0;
  const std::size_t n = bytes.size() < 8 ? bytes.size() : 8;
  std::memcpy(&v, bytes.data(), n);
  bytes.remove_prefix(n);
  return v;
}

void check_round_trip(const QueueLedgerState& state) {
  const auto again = decode_queue_ledger(encode_queue_ledger(state));
  if (!again || *again != state) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto state = decode_queue_ledger(bytes)) check_round_trip(*state);

  // A header that checks, its numbers from the input; the entries after it from the rest.
  QueueLedgerState state;
  state.bytes = take_u64(bytes);
  state.written = take_u64(bytes);
  state.counted_at = static_cast<std::int64_t>(take_u64(bytes));
  state.plan_next = take_u64(bytes) % 4096;
  state.plan_end = take_u64(bytes) % (64u << 20);
  const std::string header = encode_queue_ledger(state);
  const fs::path ledger = queue_ledger_path(queue_dir());
  const int fd = ::open(ledger.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const std::string file = header + std::string(bytes);
  for (std::size_t at = 0; at < file.size();) {
    const ssize_t n = ::write(fd, file.data() + at, file.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);

  const QueueLedger opened(queue_dir(), false);
  if (!opened.held()) std::abort();
  const auto read = opened.read();
  if (!read) return 0;
  check_round_trip(*read);
  if (read->plan_end > header.size() + kQueueLedgerPlanText) std::abort();
  const auto entries = opened.read_plan(*read, kQueueLedgerPlanEntries);
  if (!entries) return 0;
  std::uint64_t last = read->plan_next;
  for (const QueueLedgerEntry& e : *entries) {
    if (e.end <= last || e.end > file.size() || e.end > read->plan_end) std::abort();
    if (e.name.empty() || e.name.size() > 255 || e.name.find('/') != std::string::npos)
      std::abort();
    last = e.end;
  }
  return 0;
}
