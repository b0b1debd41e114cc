/*
 * Finds firmware for a device and turns it into an image file on disk. On the online path a
 * catalog is fetched, checked and ordered with the service's latest entry first, one entry is
 * chosen, and its zip is downloaded into a cache folder named by its SHA-256, checked against that
 * digest and unpacked. On the local path the first bytes of a user's file decide whether it is
 * used in place or unpacked into a temporary file that its owner object removes. Choosing without
 * a version relies on the order the fetch step set. Failures travel back as values whose text
 * gains context at each level.
 */
#include "commands/upgrade/firmware_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/interrupt.hpp"
#include "base/json/reader.hpp"
#include "base/semver.hpp"
#include "base/sha256.hpp"
#include "base/text/percent.hpp"
#include "base/text/trim.hpp"
#include "base/write_all.hpp"
#include "cli/download/download.hpp"
#include "cli/progress.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/documents/release.hpp"
#include "output/stream.hpp"
#include "platform/temp_entry.hpp"
#include "sdk/firmware_api.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::cli {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using sdk::firmware_api_base;

constexpr std::string_view kUserAgent = "ovix-cli/2026.11.23";

// Compares plain ASCII ranges, so the result does not depend on the locale and a negative `char`
// is simply no digit.
bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Calls nest, outermost context first: with_cause("a", with_cause("b", "c")) gives "a: b: c".
std::string with_cause(std::string_view outer, std::string_view cause) {
  return fmt::format("{}: {}", outer, cause);
}

/// One catalog request and its reply's `data`; errors per the reply rules.
SourceResult<Value> catalog_get(const std::string& url) {
  sdk::net::HttpSettings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.connect_timeout = std::chrono::seconds(10);
  settings.read_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(10);
  settings.max_redirects = 5;
  // The command's stop ends the request where it waits, as it ends the command's other waits.
  settings.cancelled = interrupted;
  sdk::net::HttpAgent agent(std::move(settings));
  auto response = agent.get(url);
  if (!response) return fail(with_cause("firmware API request failed", response.error().message));
  // The body is read before the status is judged, because an error reply may carry its reason
  // there. A body that could not be read is reported only when the status is below 400; otherwise
  // the HTTP status is the more useful error.
  auto body = response->read_all(kMaxCatalogBody);
  const long status = response->status();
  if (status >= 400) {
    std::string detail = "request failed";
    if (body) {
      // The error body is parsed leniently: if it is not JSON, not an object, or has no text under
      // `msg`, the generic detail stays and the status is still reported.
      if (auto json = base::json::parse(*body); json && json->is_object()) {
        if (const Value* msg = json->find("msg"); msg && msg->is_string())
          detail = msg->as_string();
      }
    }
    return fail(fmt::format("firmware API HTTP {}: {}", status, detail));
  }
  if (!body) return fail(with_cause("firmware API request failed", body.error().message));
  auto envelope = core::codec::from_json_text<core::documents::ApiResponse>(*body);
  if (!envelope)
    return fail(with_cause("failed to parse firmware API response", envelope.error().text()));
  // A reply can fail inside a successful HTTP exchange: any envelope code other than 0 is an
  // error, whatever `data` holds.
  if (envelope->code != 0)
    return fail(fmt::format("firmware API error (code {}): {}", envelope->code, envelope->msg));
  Value* data = &envelope->data;
  // A null `data` is refused here, so callers that get a value know there is something to decode.
  // An empty list is not null and passes.
  if (data->is_null()) return fail(std::string("invalid firmware API response data"));
  // `data` points into the local envelope, so the value is moved out before the envelope goes.
  return std::move(*data);
}

// `suffix` goes between the path and the query string: with "/latest", serial AB1 and hardware
// version 2 the URL ends in "/v2/firmwares/latest?sn=AB1&hw_version=2". Both values are
// percent-encoded so that a character such as '&' in them cannot start another parameter.
std::string catalog_url(const FirmwareQuery& query, std::string_view suffix) {
  std::string url = firmware_api_base() + "/v2/firmwares" + std::string(suffix) +
                    "?sn=" + base::percent_encode(query.sn);
  if (query.hw_version) url += "&hw_version=" + base::percent_encode(*query.hw_version);
  return url;
}

/// Writes `bytes` to `path` through a temporary file beside it, synced, then renamed.
SourceResult<void> write_replacing(const fs::path& path, std::string_view bytes) {
  const std::string failed = fmt::format("cannot write {}", path.string());
  // The temporary lies in the target's own folder so that the rename stays within one file system.
  // Its leading dot and ".tmp" ending are what `remove_stale_temporaries` looks for, so a file
  // left by a process that died here is collected by a later run.
  std::string pattern = (path.parent_path() / ".firmware.bin.XXXXXX.tmp").string();
  // `mkstemps` fills in the X's inside `pattern` itself, which afterwards holds the real name. The
  // 4 is the length of the ".tmp" suffix that it must leave alone.
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return fail(failed);
  // `write_all` yields an error, so `!` means that it succeeded. The sync comes before the rename
  // so that the final name is not given to contents still waiting to reach the disk.
  const bool written = !base::write_all(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (!written) {
    fs::remove(pattern, ec);
    return fail(failed);
  }
  fs::rename(pattern, path, ec);
  // `remove` overwrites `ec`, which does no harm because the message was built beforehand and does
  // not quote the cause.
  if (ec) {
    fs::remove(pattern, ec);
    return fail(failed);
  }
  return {};
}

/// Removes temporary download files of the cache directory older than the stale age.
void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // Best effort: a folder that cannot be listed, or an error on the way through it, just ends the
  // loop.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with('.') || !name.ends_with(".tmp")) continue;
    // A separate error code for each entry: a file that vanishes between listing and reading its
    // time must not set `ec`, which would end the whole scan.
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    // The age limit spares the fresh temporary of another process that is downloading into the
    // same folder.
    if (!time_ec && now - written > kStaleDownloadAge) fs::remove(it->path(), time_ec);
  }
}

}  // namespace

// `old` takes over the path held so far and removes that file when the block ends, after the new
// path is in place. `std::exchange` empties `other`, so one object at a time owns a file. Without
// the self check, assigning an object to itself would delete the file it owns.
OwnedTempFile& OwnedTempFile::operator=(OwnedTempFile&& other) noexcept {
  if (this != &other) {
    OwnedTempFile old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// An empty path means nothing is owned, as after a move. The overload with an error code is used
// because a destructor must not throw; a file that cannot be removed simply stays.
OwnedTempFile::~OwnedTempFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

std::optional<std::string> insecure_catalog_warning(std::string_view base) {
  if (base.starts_with("https://")) return std::nullopt;
  for (std::string_view loopback : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (base.starts_with(loopback)) {
      const std::string_view rest = base.substr(loopback.size());
      if (rest.empty() || rest.front() == ':' || rest.front() == '/') return std::nullopt;
    }
  }
  return fmt::format("firmware catalog {} is not HTTPS", base);
}

// Makes two requests: the compatible list, then the entry the service names as latest. The result
// has that entry first and the others from newest to oldest, an order `select_firmware` depends
// on. One bad entry fails the whole call rather than being dropped.
SourceResult<std::vector<FirmwareInfo>> fetch_firmware_catalog(OutputMode mode,
                                                               const FirmwareQuery& query) {
  ProgressBar spinner =
      start_spinner_with_str(mode, fmt::format("{}: fetching firmware catalog...", query.sn));
  const std::string base = firmware_api_base();
  // The warning is for human output alone and does not stop the request.
  if (auto warning = insecure_catalog_warning(base); warning && mode == OutputMode::Human) {
    write_to(Stream::Stderr, "warning: " + *warning + "\n");
  }
  auto listed = catalog_get(catalog_url(query, ""));
  if (!listed)
    return fail(with_cause(fmt::format("{}: failed to query compatible firmware list", query.sn),
                           listed.error()));
  if (!listed->is_array()) {
    return fail(with_cause(fmt::format("{}: failed to query compatible firmware list", query.sn),
                           "failed to parse firmware API response: `data` is not a list"));
  }
  std::vector<FirmwareInfo> entries;
  for (const Value& item : listed->as_array()) {
    auto info = core::codec::from_json_value<FirmwareInfo>(item);
    if (!info) {
      return fail(
          with_cause(fmt::format("{}: failed to query compatible firmware list", query.sn),
                     with_cause("failed to parse firmware API response", info.error().text())));
    }
    entries.push_back(std::move(*info));
  }
  for (const FirmwareInfo& entry : entries) {
    // Versions are checked before the sort, which orders the entries by comparing them.
    if (!base::parse_version_loose(entry.version)) {
      return fail(fmt::format("firmware API returned invalid version '{}'", entry.version));
    }
    // The type code must be the beginning of the serial number: "AB1" fits "AB1007" but not
    // "AC1007". The empty code needs its own test because every string starts with the empty one.
    if (entry.device_type_code.empty() || !query.sn.starts_with(entry.device_type_code)) {
      return fail(fmt::format("firmware device type '{}' does not match device SN '{}'",
                              entry.device_type_code, query.sn));
    }
  }
  // A stable sort keeps entries of equal version in the order the service listed them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FirmwareInfo& a, const FirmwareInfo& b) {
                     return base::newest_version_first(a.version, b.version);
                   });
  // No compatible firmware is a success with an empty list, and the latest entry is not asked for.
  // `select_firmware` turns the empty list into an error if a choice is needed.
  if (entries.empty()) return entries;
  const std::string latest_context =
      fmt::format("{}: failed to query latest compatible firmware", query.sn);
  auto latest = catalog_get(catalog_url(query, "/latest"));
  if (!latest) return fail(with_cause(latest_context, latest.error()));
  auto named = core::codec::from_json_value<core::documents::Latest>(std::move(*latest));
  if (!named) {
    return fail(with_cause(
        latest_context, with_cause("failed to parse firmware API response", named.error().text())));
  }
  const std::string& uuid = named->uuid;
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const FirmwareInfo& e) { return e.id == uuid; });
  // The latest entry has to be one of those checked above; an id outside the list is an error, not
  // an extra entry.
  if (it == entries.end()) {
    return fail(
        fmt::format("latest firmware '{}' is missing from this device's compatible catalog", uuid));
  }
  // Moves the one entry to the front and shifts those before it back by one, keeping their order:
  // with versions 3, 2, 1 and 2 named latest, the result is 2, 3, 1. The first entry is therefore
  // not necessarily the highest version.
  std::rotate(entries.begin(), it, it + 1);
  return entries;
}

// Without `to` the front entry is taken, which is the service's latest only if the list comes in
// the order `fetch_firmware_catalog` gives it.
SourceResult<FirmwareInfo> select_firmware(const std::vector<FirmwareInfo>& entries,
                                           const std::optional<std::string>& to) {
  if (!to) {
    if (entries.empty()) return fail(std::string("no firmware available for this device"));
    return entries.front();
  }
  for (const FirmwareInfo& entry : entries) {
    // The version is compared as text, so "1.2" does not find "1.2.0". If several entries share a
    // version, the first in the list wins.
    if (entry.version == *to) return entry;
  }
  std::string versions;
  for (const FirmwareInfo& entry : entries)
    versions += (versions.empty() ? "" : ", ") + entry.version;
  return fail(fmt::format("firmware version '{}' not available for this device (available: {})",
                          *to, versions));
}

// The digest names the folder, so releases with different contents never share one, and a changed
// digest in the catalog leads to a new folder.
fs::path firmware_cache_dir(const fs::path& root, std::string_view sha256) {
  return root / "cli" / "firmware" / std::string(sha256);
}

SourceResult<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open '{}' for hashing", path.string()));
  base::Sha256 digest;
  std::array<char, 65536> chunk{};
  // The last read normally comes up short and sets the stream's fail state, yet its bytes count: a
  // file of 70000 bytes gives 65536, then 4464, and the loop ends after the second. Hence `gcount`
  // is used and not the stream's state.
  while (in) {
    in.read(chunk.data(), chunk.size());
    const auto n = in.gcount();
    if (n > 0) digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  // Reaching the end of the file does not set `bad`; a real read error does, and the digest of a
  // partly read file must not be returned.
  if (in.bad()) return fail(std::string("failed to hash file"));
  const auto sum = digest.finish();
  return base::hex_lower(sum);
}

namespace {

/// The verified image of `info` in its cache folder `dir` (which is there), downloaded when
/// needed.
Result<fs::path, ImageFailure> cached_firmware_image(OutputMode mode, const FirmwareInfo& info,
                                                     bool plain_message, const fs::path& dir) {
  std::error_code ec;
  remove_stale_temporaries(dir);
  const fs::path zip_path = dir / "firmware.zip";
  bool cached = false;
  if (fs::exists(zip_path, ec)) {
    auto sum = file_sha256(zip_path);
    // An earlier zip is hashed again on each run. One that cannot be hashed or does not match
    // counts as missing: it is removed and downloaded anew.
    cached = sum && same_digest(*sum, info.sha256);
    if (!cached) fs::remove(zip_path, ec);
  }
  if (!cached) {
    // The catalog may give a full URL or a path; a path is joined to the service's base address.
    const std::string url = info.download_url.starts_with("http")
                                ? info.download_url
                                : firmware_api_base() + info.download_url;
    std::string temp = (dir / ".firmware.zip.XXXXXX.tmp").string();
    // The 4 keeps the ".tmp" suffix out of the generated part, as in `write_replacing`.
    const int fd = ::mkstemps(temp.data(), 4);
    if (fd < 0) return fail(ImageFailure{fmt::format("cannot write to {}", dir.string())});
    // `stopped`: the command's stop ended the download.
    const auto discard = [&](std::string error,
                             bool stopped = false) -> Result<fs::path, ImageFailure> {
      ::close(fd);
      std::error_code remove_ec;
      fs::remove(temp, remove_ec);
      return fail(ImageFailure{std::move(error), stopped});
    };
    ProgressBar bar =
        ProgressBar::bar(info.file_size, "{msg} [{bar:30.cyan}] {bytes}/{total_bytes}",
                         plain_message ? std::string("downloading firmware")
                                       : fmt::format("downloading firmware {}", info.version),
                         mode != OutputMode::Human);
    auto response = http_get(url);
    if (!response)
      return discard(with_cause(fmt::format("failed to download {}", url), response.error().text()),
                     response.error().error.kind == sdk::net::HttpError::Kind::Cancelled);
    // The body is hashed as it is written: what is renamed to firmware.zip is what was hashed.
    base::Sha256 digest;
    const DownloadWriter write = [&](std::span<const char> bytes) -> Result<void, std::string> {
      digest.update(std::string_view(bytes.data(), bytes.size()));
      // A failed write, such as on a full disk, is handed back to the copy loop as its error text.
      if (const auto error = base::write_all(fd, std::string_view(bytes.data(), bytes.size()))) {
        return fail(error.message());
      }
      return {};
    };
    const DownloadProgress advance = [&bar](std::uint64_t n) { bar.inc(n); };
    bool cancelled = false;
    auto copied =
        copy_download_body(response_reader(*response, &cancelled), write, info.file_size, advance);
    // The bar is cleared before the result is looked at, so that an error message does not land on
    // its line.
    bar.finish_and_clear();
    if (!copied)
      return discard(with_cause(fmt::format("download from {} failed", url), copied.error().text()),
                     cancelled);
    if (::fsync(fd) != 0)
      return discard(fmt::format("cannot persist download to {}", zip_path.string()));
    ::close(fd);
    // The descriptor is closed by now, so the failures below remove the temporary themselves:
    // `discard` would close the same number a second time, and by then it might belong to another
    // file.
    const std::string actual = base::hex_lower(digest.finish());
    if (!same_digest(actual, info.sha256)) {
      fs::remove(temp, ec);
      return fail(ImageFailure{fmt::format(
          "firmware zip sha256 mismatch: expected {}, got {} (corrupted download or cache)",
          info.sha256, actual)});
    }
    // The rename comes after the digest check, so a broken or partial download does not get the
    // name that later runs look for.
    fs::rename(temp, zip_path, ec);
    if (ec) {
      fs::remove(temp, ec);
      return fail(ImageFailure{fmt::format("cannot persist download to {}", zip_path.string())});
    }
  }
  // Done for a cached zip as well as a new one, so both take the same checks from here on.
  auto package = read_firmware_package(zip_path);
  if (!package) return fail(ImageFailure{std::move(package.error())});
  // The digest shows that the bytes are those the catalog lists; this shows that they hold the
  // version it announces. The two are compared as text.
  if (package->manifest.version != info.version) {
    return fail(ImageFailure{
        fmt::format("firmware package version mismatch: manifest says {}, catalog says {} (stale "
                    "cache or API inconsistency)",
                    package->manifest.version, info.version)});
  }
  // The image is unpacked from the checked zip on every call, replacing whatever an earlier run
  // left under this name.
  const fs::path bin = dir / "firmware.bin";
  if (auto written = write_replacing(bin, package->image); !written)
    return fail(ImageFailure{std::move(written.error())});
  return bin;
}

}  // namespace

Result<fs::path, ImageFailure> ensure_firmware_image(OutputMode mode, const FirmwareInfo& info,
                                                     bool plain_message) {
  // The digest becomes a folder name below, so its form is checked before a path is built: exactly
  // 64 hex digits, which rules out separators and "..".
  if (info.sha256.size() != 64 || !std::all_of(info.sha256.begin(), info.sha256.end(), hex_digit)) {
    return fail(ImageFailure{fmt::format("invalid firmware sha256 '{}' from API", info.sha256)});
  }
  const auto home = sdk::home_from_env_values(std::getenv("USERPROFILE"), std::getenv("HOME"));
  if (!home) return fail(ImageFailure{"HOME not set; cannot locate firmware cache"});
  const fs::path dir = firmware_cache_dir(*home / ".ovix", info.sha256);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // `create_directories` reports no error for a folder that is already there, the usual case on
  // later runs.
  if (ec || !fs::is_directory(dir))
    return fail(ImageFailure{fmt::format("cannot create firmware cache dir {}", dir.string())});
  // On failure the folder is removed with `rmdir`, which refuses one that is not empty, so a zip
  // already kept there survives.
  auto image = cached_firmware_image(mode, info, plain_message, dir);
  // A download that did not finish (stopped, failed) leaves no empty cache folder behind.
  if (!image) ::rmdir(dir.c_str());
  return image;
}

SourceResult<std::uint64_t> check_firmware_path(const fs::path& path) {
  // `stat` follows symbolic links, so a link to a regular file is accepted and the size is that of
  // its target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(
        fmt::format("cannot read firmware file '{}': {}", path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("firmware path '{}' is not a regular file", path.string()));
  if (st.st_size == 0) return fail(fmt::format("firmware file '{}' is empty", path.string()));
  return static_cast<std::uint64_t>(st.st_size);
}

SourceResult<FirmwareFileKind> detect_firmware_file_kind(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open '{}' for magic check", path.string()));
  std::array<char, 4> magic{};
  std::size_t got = 0;
  // `read` may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until four bytes are there or the file ends.
  while (got < magic.size()) {
    const ssize_t n = ::read(fd, magic.data() + got, magic.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(fmt::format("failed to read magic bytes from '{}'", path.string()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file of fewer than four bytes is no error, only an unknown kind; the caller words the
  // refusal.
  if (got < magic.size()) return FirmwareFileKind::Unknown;
  const std::string_view bytes(magic.data(), magic.size());
  if (bytes == std::string_view("PK\x03\x04", 4)) return FirmwareFileKind::Package;
  if (bytes == "XIVO") return FirmwareFileKind::RawImage;
  return FirmwareFileKind::Unknown;
}

// A raw image is used where it lies, with no manifest and marked Unverified. A package is unpacked
// into a temporary file owned by the returned value, so `image_path` is good only as long as that
// value, or the one it is moved into, lives.
SourceResult<LocalFirmware> load_local_firmware(const fs::path& path) {
  auto kind = detect_firmware_file_kind(path);
  if (!kind) return fail(std::move(kind.error()));
  LocalFirmware local;
  if (*kind == FirmwareFileKind::Unknown) {
    return fail(fmt::format(
        "'{}' is not a firmware file; expected an official .zip package or a binary .bin firmware",
        path.string()));
  }
  if (*kind == FirmwareFileKind::RawImage) {
    local.image_path = path;
    local.kind = SourceKind::Unverified;
    return local;
  }
  auto package = read_firmware_package(path);
  if (!package) return fail(std::move(package.error()));
  // The manifest's version is what the device is checked against afterwards: a package that
  // does not say which version it holds is not flashed.
  if (!base::parse_version_loose(package->manifest.version)) {
    return fail(fmt::format("firmware package declares invalid version '{}' (expected e.g. 0.11.0)",
                            package->manifest.version));
  }
  const fs::path dir = platform::temp_folder();
  std::string name = (dir / "ovix-fw-XXXXXX.bin").string();
  const int fd = ::mkstemps(name.data(), 4);  // mode 0600
  if (fd < 0)
    return fail(
        fmt::format("cannot create temporary file in {}: {}", dir.string(), std::strerror(errno)));
  // Ownership is taken before the write, so the return on a failed write removes the file too.
  local.temporary = OwnedTempFile(name);
  const bool written = !base::write_all(fd, package->image);
  ::close(fd);
  if (!written) return fail(fmt::format("cannot write {}: {}", name, std::strerror(errno)));
  local.image_path = name;
  local.manifest = std::move(package->manifest);
  local.kind = SourceKind::Verified;
  return local;
}

// Finds the first line of the English description that is neither blank nor starts with "**", and
// strips its bullet: "**Changes**\n\n- Faster start" gives "Faster start". None when the text is
// missing or has no such line.
std::optional<std::string> release_notes_summary(const Value& release_notes) {
  const Value* english = release_notes.find("en-US");
  const Value* description = english != nullptr ? english->find("update_description") : nullptr;
  if (description == nullptr || !description->is_string()) return std::nullopt;
  std::string_view rest = description->as_string();
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = base::trim_ascii_whitespace(rest.substr(0, end));
    // `rest` moves on before the line is judged, so that `continue` cannot meet the same line
    // again. Without a further newline it becomes empty and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.starts_with("**")) continue;
    while (!line.empty() && (line.front() == '-' || line.front() == '*')) line.remove_prefix(1);
    line = base::trim_ascii_whitespace(line);
    return std::string(line);
  }
  return std::nullopt;
}

std::string device_type_prefix(std::string_view device_type) {
  // A shorter type is returned whole, since `substr` stops at the end: "AB" stays "AB" and "ABCD"
  // becomes "ABC".
  return std::string(device_type.substr(0, 3));
}

std::string binary_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Starts at KiB and divides while 1024 or more is left: 1536 gives "1.50 KiB", and 1048576 is
  // 1024 KiB, so it becomes "1.00 MiB". The index test keeps `unit` inside the table.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

}  // namespace ovix::cli
