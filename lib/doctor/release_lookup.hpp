#pragma once

// Where the latest published versions come from: the release repository of the command-line
// program (one setting shared by `doctor` and `update`) and the two web APIs asked for the
// latest CLI release and the latest SDK package.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "doctor/software_version.hpp"

namespace ovix::doctor {

/// The release repository "owner/name": the first non-empty of `OVIX_CLI_UPDATE_REPO`,
/// `OVIX_UPDATE_REPO` and the build's default (empty unless configured). None when that value
/// is not two parts of [A-Za-z0-9._-] joined by one "/" (and neither part "." or "..").
std::optional<std::string> update_repo();
/// Whether `text` is a valid "owner/name".
bool valid_update_repo(std::string_view text);
/// The base of the code-hosting service's REST API: `OVIX_RELEASES_API_URL` (trimmed) when it
/// is not empty, else https://api.github.com; without trailing "/".
std::string releases_api_base();

/// The latest published version of `software`: the CLI's latest release tag (leading "v"s
/// removed) from `OVIX_RELEASES_API_URL` (default https://api.github.com) under
/// /repos/{update_repo}/releases/latest, the SDK's /info/version from `OVIX_PACKAGE_INDEX_URL`
/// (default https://pypi.org) under /pypi/ovix-sdk/json; nothing for Studio, without a
/// repository, or on any transport, status or JSON error (logged). User-Agent "ovix-doctor",
/// no credentials; plain http only towards loopback.
std::optional<std::string> lookup_latest_version(
    SoftwareId software, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace ovix::doctor
