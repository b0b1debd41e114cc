/*
 * Gets a model file, mesh or URDF, for a given commit and path, from a cache directory if possible
 * and by download otherwise. Both ways read through the same bounded reader and pass the same
 * content check before any bytes are returned. A cached file that fails the content check is
 * deleted and downloaded again, and a download is stored only after it has passed. Failures to
 * store are dropped, so the caller still gets the bytes.
 */
#include "commands/viz/model/asset_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text/utf8.hpp"
#include "commands/viz/model/stl.hpp"
#include "korvel/urdf/reader.hpp"

namespace ovix::cli::viz {
namespace fs = std::filesystem;
namespace {

// The commit becomes a directory name and a part of the URL, so exactly 40 hex digits of either
// case are accepted. The cast matters because `isxdigit` is undefined for negative `char` values.
bool is_asset_commit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The path is appended to the cache root, and appending an absolute path would replace the root.
// The test is on plain text and therefore strict: `a..b.stl` is refused as well, although it
// climbs nowhere.
bool unsafe_asset_path(std::string_view p) {
  return p.empty() || p.front() == '/' || p.find("..") != std::string_view::npos ||
         p.find('\\') != std::string_view::npos || p.find(':') != std::string_view::npos ||
         p.find("//") != std::string_view::npos;
}

// Whether any existing component of `file` below (and including) `root` is a symbolic link:
// such a cache could lead a read or a write out of it.
bool linked_below(const fs::path& root, const fs::path& file) {
  // For root `/c` and file `/c/ab/x.stl` this looks at `/c`, `/c/ab` and `/c/ab/x.stl` in turn.
  // `symlink_status` reports the entry itself, not its target. The walk stops at the first missing
  // part, since nothing can exist below it.
  std::error_code ec;
  fs::path at = root;
  if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
  for (const auto& part : file.lexically_relative(root)) {
    at /= part;
    const auto st = fs::symlink_status(at, ec);
    if (ec || !fs::exists(st)) return false;
    if (fs::is_symlink(st)) return true;
  }
  return false;
}

// Sole owner of a descriptor; a copy would close it twice. A negative value is allowed and not
// closed, so the result of `open` can be wrapped first and checked afterwards.
class AssetFd {
 public:
  explicit AssetFd(int fd) : fd_(fd) {}
  ~AssetFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  AssetFd(const AssetFd&) = delete;
  AssetFd& operator=(const AssetFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void remove_cached_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Stores `bytes` as `file`: a temporary file beside it, renamed onto it. Failures are dropped.
void store_cached(const fs::path& root, const fs::path& file, std::span<const std::uint8_t> bytes) {
  const fs::path dir = file.parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Checked again here because the caller looked before the download, and directories may have
  // appeared since.
  if (ec || linked_below(root, dir)) return;
  // The temporary file is in the target's own directory, so the rename stays on one file system
  // and a reader finds either the old file or the complete new one. `mkstemp` writes the chosen
  // name back into the string.
  std::string pattern = (dir / ".asset-XXXXXX").string();
  const int raw = ::mkstemp(pattern.data());
  if (raw < 0) return;
  AssetFd fd(raw);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, so the loop carries on from `done`. A result of 0
    // counts as a failure, because retrying it could loop forever.
    if (n <= 0) {
      remove_cached_quietly(pattern);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::rename(pattern.c_str(), file.c_str()) != 0) remove_cached_quietly(pattern);
}

// The download of `url` into bytes; the caller adds what the failure is about.
Result<std::vector<std::uint8_t>, std::string> download_asset(const AssetFetch& fetch,
                                                              const std::string& url,
                                                              std::string_view path) {
  auto response = fetch.get(url);
  if (!response)
    return fail(
        fmt::format("failed to download model asset {}: {}", path, response.error().text()));
  auto body =
      read_asset_bounded(response_reader(*response), response->content_length(), fetch.limit);
  if (!body)
    return fail(fmt::format("failed to read downloaded model asset {}: {}", path, body.error()));
  return std::move(*body);
}

}  // namespace

// The limit itself is already too much: with a limit of 100, 99 bytes pass and 100 are refused.
Result<void, std::string> check_asset_bytes(std::uint64_t count, std::uint64_t limit) {
  if (count >= limit) {
    return fail(fmt::format(
        "model assets need {} bytes, exceeding the {}-byte visualization history budget", count,
        limit));
  }
  return {};
}

Result<std::vector<std::uint8_t>, std::string> read_asset_bounded(const DownloadReader& read,
                                                                  std::optional<std::uint64_t> hint,
                                                                  std::uint64_t limit) {
  // A known size over the budget is refused before anything is read. The total is checked again
  // after copying, since the hint may be absent.
  if (hint) {
    if (auto ok = check_asset_bytes(*hint, limit); !ok) return fail(std::move(ok.error()));
  }
  // Without a hint the body may reach the limit itself and is refused just below.
  const std::uint64_t most = hint ? *hint : limit;
  std::vector<std::uint8_t> bytes;
  auto copied =
      copy_download_body(read,
                         [&bytes](std::span<const char> chunk) -> Result<void, std::string> {
                           bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                           return {};
                         },
                         most, {});
  if (!copied) return fail(copied.error().text());
  if (auto ok = check_asset_bytes(bytes.size(), limit); !ok) return fail(std::move(ok.error()));
  return bytes;
}

Result<void, std::string> validate_model_asset(bool is_mesh, std::span<const std::uint8_t> bytes,
                                               std::string_view path) {
  // Computing the bounds makes the STL reader go through the mesh; the bounds themselves are not
  // needed here.
  if (is_mesh) {
    auto bounds = stl_mesh_bounds(bytes, path);
    if (!bounds) return fail(std::move(bounds.error()));
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_valid_utf8(text)) return fail(std::string("model URDF is not UTF-8"));
  auto robot = korvel::urdf::parse_urdf(text);
  if (!robot) return fail(fmt::format("invalid model URDF {}: {}", path, robot.error()));
  return {};
}

// The commit and path are checked before they form a file name or a URL. A cached file that cannot
// be opened or read is an error, whereas one with invalid content leads on to the download.
Result<std::vector<std::uint8_t>, std::string> fetch_model_asset(const AssetFetch& fetch,
                                                                 std::string_view commit,
                                                                 std::string_view path,
                                                                 bool is_mesh) {
  if (fetch.cache_root.empty())
    return fail(std::string("cannot locate home directory for model asset cache"));
  if (!is_asset_commit(commit))
    return fail(fmt::format("invalid model asset source commit {}", commit));
  if (unsafe_asset_path(path)) return fail(fmt::format("unsafe model asset path {}", path));
  const fs::path cached = fetch.cache_root / std::string(commit) / std::string(path);
  const std::string shown = cached.string();

  std::error_code ec;
  // With a link on the way, the cache is neither read nor written, and the asset is downloaded on
  // each call.
  const bool linked = linked_below(fetch.cache_root, cached);
  if (!linked && fs::is_regular_file(fs::symlink_status(cached, ec))) {
    // `O_NOFOLLOW` makes the open fail if the file itself has been swapped for a link since the
    // check above.
    AssetFd fd(::open(cached.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
      return fail(
          fmt::format("failed to open cached model asset {}: {}", shown, std::strerror(errno)));
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the file being read even if the
    // path now names another.
    if (::fstat(fd.get(), &st) != 0)
      return fail(
          fmt::format("failed to open cached model asset {}: {}", shown, std::strerror(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (auto ok = check_asset_bytes(size, fetch.limit); !ok) {
      // An oversized file is removed but still ends this call with an error; the next call finds
      // no file and downloads.
      remove_cached_quietly(cached);
      return fail(fmt::format("cached model asset {} is too large: {}", shown, ok.error()));
    }
    const int raw = fd.get();
    auto bytes = read_asset_bounded(
        [raw](std::span<char> out) -> Result<std::size_t, std::string> {
          for (;;) {
            const ssize_t n = ::read(raw, out.data(), out.size());
            // Zero is passed on as the end of the file, and only an interrupted read is tried
            // again.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(std::string(std::strerror(errno)));
          }
        },
        size, fetch.limit);
    if (!bytes)
      return fail(fmt::format("failed to read cached model asset {}: {}", shown, bytes.error()));
    if (validate_model_asset(is_mesh, *bytes, path)) return std::move(*bytes);
    remove_cached_quietly(cached);  // invalid: fetched again below
  }

  const std::string url = fmt::format("{}/{}/{}", fetch.raw_address, commit, path);
  auto bytes = download_asset(fetch, url, path);
  if (!bytes)
    return fail(
        fmt::format("failed to download model asset for cache {}: {}", shown, bytes.error()));
  if (auto ok = check_asset_bytes(bytes->size(), fetch.limit); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = validate_model_asset(is_mesh, *bytes, path); !ok) {
    return fail(fmt::format("invalid downloaded model asset for cache {}: {}", shown, ok.error()));
  }
  if (!linked) store_cached(fetch.cache_root, cached, *bytes);
  return std::move(*bytes);
}

}  // namespace ovix::cli::viz
