#pragma once

// NumPy .npz archives: a ZIP of .npy members. Read from memory (never extracted); written
// with stored (uncompressed) members.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tactile_calibrator/formats/npy.hpp"

namespace ovix::tactile::npz {

/// Largest member accepted, uncompressed.
inline constexpr std::uint64_t kMaxMemberBytes = 67'108'864;

/// An archive opened over the caller's bytes, which must outlive it.
class Reader {
 public:
  /// Opens the archive. Refused: bytes without an end record ("not a zip archive"), an
  /// archive whose end record, central directory and local headers disagree or point outside
  /// it ("archive is inconsistent: ..."), an archive the ZIP reader cannot open, duplicate
  /// member names, encrypted members.
  static Result<Reader, std::string> open(std::span<const std::uint8_t> bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  /// Whether the archive holds the member `{name}.npy`.
  bool contains(std::string_view name) const;
  /// The bytes of member `{name}.npy`: members above 64 MiB are refused before reading and
  /// at most the declared size + 1 bytes are read; nullopt when absent.
  Result<std::optional<std::vector<std::uint8_t>>, std::string> member_bytes(
      std::string_view name) const;
  /// As `member_bytes`, for a member that must be an .npy file: its header is read first and
  /// the member is refused, before its data are read, when its size is not the header's
  /// length plus the data bytes its dtype and shape need.
  Result<std::optional<std::vector<std::uint8_t>>, std::string> npy_member_bytes(
      std::string_view name) const;

 private:
  Result<std::optional<std::vector<std::uint8_t>>, std::string> read_member(std::string_view name,
                                                                            bool npy) const;
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Builds an archive member by member (stored, with CRC-32), in the order added.
class Writer {
 public:
  /// Adds the member `{name}.npy` holding `npy_bytes`.
  void add(std::string_view name, std::vector<std::uint8_t> npy_bytes);
  /// The archive's bytes.
  std::vector<std::uint8_t> finish() const;

 private:
  struct Member {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Member> members_;
};

}  // namespace ovix::tactile::npz
