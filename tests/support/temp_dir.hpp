#pragma once

#include <filesystem>

namespace ovix::test {

/// A fresh folder under the system's temporary folder, removed with everything in it when the
/// object goes out of scope.
class TempDir {
 public:
  TempDir();
  /// A fresh folder under `parent`.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// `path() / relative`.
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ovix::test
