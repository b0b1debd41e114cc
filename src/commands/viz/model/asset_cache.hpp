#pragma once
// The viewer's model assets fetched through a cache: ~/.ovix/assets/<commit>/<path> holds the
// bytes of one asset at one commit of the description repository, exactly as downloaded. A
// commit never changes, so a cached file that still validates is used as it is; one that does
// not is removed and fetched again. The cache never reads or writes through a symbolic link.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/download/download.hpp"

namespace ovix::cli::viz {

/// "model assets need {} bytes, exceeding the {}-byte visualization history budget" unless
/// `count` is strictly below `limit`.
Result<void, std::string> check_asset_bytes(std::uint64_t count, std::uint64_t limit);

/// The bytes `read` gives, at most `hint` when given (which itself must pass
/// `check_asset_bytes`), else below `limit`; the download texts on a longer body.
Result<std::vector<std::uint8_t>, std::string> read_asset_bounded(const DownloadReader& read,
                                                                  std::optional<std::uint64_t> hint,
                                                                  std::uint64_t limit);

/// A mesh must read as STL with finite vertices and a triangle; a description must be UTF-8
/// ("model URDF is not UTF-8") and parse ("invalid model URDF {path}: ...").
Result<void, std::string> validate_model_asset(bool is_mesh, std::span<const std::uint8_t> bytes,
                                               std::string_view path);

/// Where and how assets are fetched.
struct AssetFetch {
  std::filesystem::path cache_root;  ///< the data root joined with "assets"
  std::string raw_address;           ///< the repository's raw-file address, without a trailing "/"
  std::uint64_t limit = 0;           ///< the model-asset limit
  /// Sends the GET of a URL (`http_get`'s rules).
  std::function<Result<sdk::net::HttpResponse, HttpGetError>(const std::string&)> get;
};

/// The asset `path` at `commit`: the cached file when it validates, else downloaded, checked,
/// validated and stored (a failed store is ignored). Blocking.
Result<std::vector<std::uint8_t>, std::string> fetch_model_asset(const AssetFetch& fetch,
                                                                 std::string_view commit,
                                                                 std::string_view path,
                                                                 bool is_mesh);

}  // namespace ovix::cli::viz
