#pragma once

// The local store of firmware symbol files, "~/.ovix/elf/<sn>/gboard-<sn>-v<version>.elf",
// filled from the firmware API when a file is missing. Device-log decoding needs the ELF of
// the exact firmware build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::sdk {

inline constexpr std::string_view kElfManagerLogTarget = "ovix_sdk::log::elf_manager";

class ElfError {
 public:
  enum class Kind { Network, NotAvailable, DownloadFailed, Io, NoPublishedFirmware, NoElfFile };

  static ElfError network(std::string cause);
  static ElfError not_available(std::string sn, std::string version, std::uint16_t status);
  static ElfError download_failed(std::string firmware_id, std::uint16_t status);
  static ElfError io(std::filesystem::path path, std::string cause);
  static ElfError no_published_firmware(std::string sn, std::string version);
  static ElfError no_elf_file(std::string sn, std::string version);

  Kind kind() const { return kind_; }
  /// The HTTP client's or the file system's own text (`Network`, `Io`).
  const std::string& cause() const { return cause_; }
  std::uint16_t status() const { return status_; }

  /// "network error", "ELF not available for <sn> v<version> (HTTP <status>)", ...
  std::string message() const;

 private:
  explicit ElfError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string a_;
  std::string b_;
  std::string cause_;
  std::uint16_t status_ = 0;
};

/// Whether a lookup should stop; asked before each step that waits.
using ElfCancelled = std::function<bool()>;

class ElfManager {
 public:
  /// The store under the home directory ("./.ovix/elf" without one) and the firmware API of
  /// `firmware_api_base()`. The store folder is created; a failure is ignored.
  ElfManager();
  ElfManager(std::filesystem::path elf_dir, std::string base_url);

  /// `elf_dir/<S>/gboard-<S>-v<V>.elf` with S and V made file-safe. The per-serial folder is
  /// made by `ensure_elf` once it has a file to put there.
  std::filesystem::path elf_path(std::string_view sn, std::string_view version) const;

  /// The store path of (sn, version), downloading the file when nothing is there yet. An
  /// existing file is trusted and returned without network access. A download is written to
  /// a temporary file beside the target and renamed in; an empty body or one that does not
  /// start with "\x7f" "ELF" is `DownloadFailed`. None when `cancelled` said stop.
  std::optional<Result<std::filesystem::path, ElfError>> ensure_elf(
      std::string_view sn, std::string_view version, const ElfCancelled& cancelled = {}) const;

 private:
  std::filesystem::path elf_dir_;
  std::string base_url_;
};

}  // namespace ovix::sdk
