/*
 * Keeps a local store of firmware ELF files and downloads the ones it lacks. A lookup first checks
 * the path built from serial number and version; on a miss it asks the firmware API for the
 * serial's list, picks the entry with the same version and fetches that entry's ELF by id. The
 * body reaches the store only after its status and leading bytes pass, through an atomic write,
 * because a later lookup takes a file's presence as enough. Cancellation is checked around each
 * request and gives an empty result rather than an error.
 */
#include "sdk/device_log/elf_store.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "base/stop_gates.hpp"
#include "base/text/percent.hpp"
#include "sdk/firmware_api.hpp"
#include "sdk/net/http_client.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/home_dir.hpp"
#include "sdk/storage/sanitize.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

constexpr auto kRequestTimeout = std::chrono::seconds(60);
// 4u << 20 is 4 MiB; the ELF limit below, 256u << 20, is 256 MiB.
constexpr std::size_t kMaxQueryBody = 4u << 20;  // the firmware list is small
constexpr std::size_t kMaxElfBody = 256u << 20;

struct HttpReply {
  long status = 0;
  std::string body;
};

// The store's requests: the client's checks (certificates, https or loopback http), no
// redirects, 10 s to connect, 60 s for the whole request, a cap on the body; a cancellation
// ends a request under way.
Result<HttpReply, std::string> http_get(net::HttpAgent& agent, const std::string& url,
                                        std::size_t cap) {
  // Only a failed transfer is an error here. The status is handed back unjudged, since each caller
  // turns a non-2xx status into a different `ElfError`.
  auto response = agent.get(url);
  if (!response) return fail(std::move(response.error().message));
  auto body = response->read_all(cap);
  if (!body) return fail(std::move(body.error().message));
  return HttpReply{response->status(), std::move(*body)};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::uint16_t status16(long status) { return static_cast<std::uint16_t>(status); }

}  // namespace

// The factories share a few fields whose meaning depends on the kind: `a_` holds a serial number,
// a firmware id or a path. `message` reads them by the same kind, so the two must change together.
ElfError ElfError::network(std::string cause) {
  ElfError e(Kind::Network);
  e.cause_ = std::move(cause);
  return e;
}

ElfError ElfError::not_available(std::string sn, std::string version, std::uint16_t status) {
  ElfError e(Kind::NotAvailable);
  e.a_ = std::move(sn);
  e.b_ = std::move(version);
  e.status_ = status;
  return e;
}

ElfError ElfError::download_failed(std::string firmware_id, std::uint16_t status) {
  ElfError e(Kind::DownloadFailed);
  e.a_ = std::move(firmware_id);
  e.status_ = status;
  return e;
}

ElfError ElfError::io(fs::path path, std::string cause) {
  ElfError e(Kind::Io);
  e.a_ = path.string();
  e.cause_ = std::move(cause);
  return e;
}

ElfError ElfError::no_published_firmware(std::string sn, std::string version) {
  ElfError e(Kind::NoPublishedFirmware);
  e.a_ = std::move(sn);
  e.b_ = std::move(version);
  return e;
}

ElfError ElfError::no_elf_file(std::string sn, std::string version) {
  ElfError e(Kind::NoElfFile);
  e.a_ = std::move(sn);
  e.b_ = std::move(version);
  return e;
}

std::string ElfError::message() const {
  switch (kind_) {
    case Kind::Network:
      // The text leaves out the detail, which stays in `cause_`.
      return "network error";
    case Kind::NotAvailable:
      return fmt::format("ELF not available for {} v{} (HTTP {})", a_, b_, status_);
    case Kind::DownloadFailed:
      return fmt::format("ELF download failed for firmware {} (HTTP {})", a_, status_);
    case Kind::Io:
      return fmt::format("IO error at {}: {}", a_, cause_);
    case Kind::NoPublishedFirmware:
      return fmt::format("no published firmware found for {} v{}", a_, b_);
    case Kind::NoElfFile:
      return fmt::format("firmware {} v{} does not have an ELF file", a_, b_);
  }
  return {};
}

ElfManager::ElfManager()
    : ElfManager(
          [] {
            // Without a data root the store falls back to `./.ovix/elf`, relative to the working
            // directory.
            auto root = ovix_data_root();
            return (root ? *root : fs::path(".") / ".ovix") / "elf";
          }(),
          firmware_api_base()) {}

// Trailing slashes are cut from the base URL because the request paths start with one; a base
// ending in "/" would otherwise give "//v1/firmwares".
ElfManager::ElfManager(fs::path elf_dir, std::string base_url)
    : elf_dir_(std::move(elf_dir)), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // A failure is ignored here: `ensure_elf` creates the folders again before it writes and reports
  // the error then.
  std::error_code ec;
  fs::create_directories(elf_dir_, ec);
}

// Both parts go through `file_safe_name` before they become path components. If it leaves "A1" and
// "1.2.0" unchanged, the result is `A1/gboard-A1-v1.2.0.elf` under the store's folder.
fs::path ElfManager::elf_path(std::string_view sn, std::string_view version) const {
  const std::string s = file_safe_name(sn);
  const std::string v = file_safe_name(version);
  return elf_dir_ / s / fmt::format("gboard-{}-v{}.elf", s, v);
}

// Three outcomes: nullopt when cancelled, an `ElfError` when a step failed, or the path of the
// stored file.
std::optional<Result<fs::path, ElfError>> ElfManager::ensure_elf(
    std::string_view sn, std::string_view version, const ElfCancelled& cancelled) const {
  const auto stop = [&] { return base::stop_asked(cancelled); };
  if (stop()) return std::nullopt;
  const fs::path path = elf_path(sn, version);
  std::error_code ec;
  // `symlink_status` does not follow links, so any entry at the path, even a dangling link, counts
  // as stored and no request is made.
  if (fs::exists(fs::symlink_status(path, ec))) return path;

  OVIX_LOG_INFO(kElfManagerLogTarget, "Downloading ELF for {} v{}...", sn, version);
  net::HttpSettings settings;
  settings.total_timeout = kRequestTimeout;
  // The same check is given to the client, so a cancellation can also end a transfer under way.
  settings.cancelled = stop;
  net::HttpAgent agent(std::move(settings));
  auto query =
      http_get(agent, base_url_ + "/v1/firmwares?sn=" + base::percent_encode(sn), kMaxQueryBody);
  // Must come before the error check: a request ended by cancellation may come back as a failure
  // and would be reported as a network error.
  if (stop()) return std::nullopt;
  if (!query) return fail(ElfError::network(query.error()));
  if (!is_success(query->status)) {
    return fail(
        ElfError::not_available(std::string(sn), std::string(version), status16(query->status)));
  }
  auto doc = base::json::parse(query->body);
  if (!doc) return fail(ElfError::network("the firmware list is not JSON"));
  const base::json::Value* data = doc->find("data");
  if (data == nullptr || !data->is_array()) {
    return fail(ElfError::no_published_firmware(std::string(sn), std::string(version)));
  }
  const base::json::Value* picked = nullptr;
  for (const base::json::Value& element : data->as_array()) {
    const auto* v = element.find("version");
    const auto* id = element.find("id");
    // Versions must match exactly, so "1.2" does not find "1.2.0", and the first match wins. The
    // id's type is checked here because it is read below without another test.
    if (v != nullptr && v->is_string() && v->as_string() == version && id != nullptr &&
        id->is_string()) {
      picked = &element;
      break;
    }
  }
  if (picked == nullptr) {
    return fail(ElfError::no_published_firmware(std::string(sn), std::string(version)));
  }
  const auto* has_elf = picked->find("has_elf");
  // A missing flag, one that is not a boolean and a false one all mean that there is no ELF to
  // fetch.
  if (has_elf == nullptr || !has_elf->is_bool() || !has_elf->as_bool()) {
    return fail(ElfError::no_elf_file(std::string(sn), std::string(version)));
  }
  const std::string& id = picked->find("id")->as_string();
  if (stop()) return std::nullopt;
  auto elf = http_get(agent, base_url_ + "/v1/firmwares/" + base::percent_encode(id) + "/elf",
                      kMaxElfBody);
  if (stop()) return std::nullopt;
  if (!elf) return fail(ElfError::network(elf.error()));
  if (!is_success(elf->status)) return fail(ElfError::download_failed(id, status16(elf->status)));
  // A body that is no ELF would be trusted forever once stored.
  if (elf->body.size() < 4 || std::memcmp(elf->body.data(),
                                          "\x7f"
                                          "ELF",
                                          4) != 0) {
    // The status already passed as 2xx, so this message can read "ELF download failed for firmware
    // 7 (HTTP 200)". The size test above keeps `memcmp` inside the body.
    return fail(ElfError::download_failed(id, status16(elf->status)));
  }
  // The serial number's folder is made for the file, and only then: a fetch that was stopped
  // or failed leaves none.
  fs::create_directories(path.parent_path(), ec);
  // An existing folder is no error: `create_directories` then clears `ec`, including whatever the
  // earlier `symlink_status` left in it.
  if (ec) return fail(ElfError::io(path.parent_path(), ec.message()));
  // The write must be atomic because the next call accepts whatever is at this path; a
  // half-written file there would be returned as the ELF.
  if (auto written = write_file_atomically(path, elf->body, "ELF file"); !written) {
    return fail(ElfError::io(path, written.error()));
  }
  OVIX_LOG_INFO(kElfManagerLogTarget, "ELF downloaded to {}", path.string());
  return path;
}

}  // namespace ovix::sdk
