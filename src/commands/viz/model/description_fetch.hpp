#pragma once
// The hand-model description download: the description repository's current commit (the ref
// API, else the first commit of the main branch's Atom feed), then the file's raw text at that
// commit. Hosts and repository are settings: CMake defaults (empty: nothing is fetched),
// overridden by OVIX_MODEL_API_BASE, OVIX_MODEL_WEB_BASE, OVIX_MODEL_RAW_BASE and
// OVIX_MODEL_REPO ("owner/name").
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::cli::viz {

struct DescriptionHosts {
  std::string api_base;  ///< "https://api.example" (no trailing slash)
  std::string web_base;
  std::string raw_base;
  std::string repo;  ///< "owner/name"
  /// Each request's limit.
  std::chrono::milliseconds request_timeout{10'000};
  /// Polled while a request waits; true abandons the fetch (Ctrl+C).
  std::function<bool()> cancelled;
  /// The model-asset cache's root; empty: the data root's "assets".
  std::filesystem::path asset_cache;

  /// All four set: requests may be sent.
  bool configured() const {
    return !api_base.empty() && !web_base.empty() && !raw_base.empty() && !repo.empty();
  }
};

/// The build's defaults with the environment's overrides.
DescriptionHosts description_hosts_from_environment();

struct FetchedDescription {
  std::string commit;
  std::string text;
};

/// The commit and the raw text of `path`; "GitHub ref API and Atom fallback returned no commit"
/// when neither source names one. Each call builds its own client ("ovix-sdk-model-assets", no
/// access token).
Result<FetchedDescription, std::string> fetch_description_file(const DescriptionHosts& hosts,
                                                               std::string_view path);

/// The bytes of `path` at `commit` from the raw host, at most `cap` bytes.
Result<std::string, std::string> fetch_raw_at_commit(const DescriptionHosts& hosts,
                                                     std::string_view commit, std::string_view path,
                                                     std::size_t cap);

}  // namespace ovix::cli::viz
