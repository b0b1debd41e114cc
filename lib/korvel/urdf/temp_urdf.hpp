#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace ovix::korvel {

/// A hand description written to a private temporary file ".tmpXXXXXX.urdf" in the temporary
/// folder (`platform::temp_folder`): created exclusively with mode 0600 and removed when the object
/// goes away, on every path.
class TempUrdfFile {
 public:
  enum class Stage { Create, Write };
  struct Failure {
    Stage stage = Stage::Create;
    std::error_code error;
  };

  /// Creates the file and writes `text` into it.
  static Result<TempUrdfFile, Failure> write(std::string_view text);

  TempUrdfFile(TempUrdfFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TempUrdfFile& operator=(TempUrdfFile&&) = delete;
  TempUrdfFile(const TempUrdfFile&) = delete;
  ~TempUrdfFile();

  const std::string& path() const { return path_; }

 private:
  explicit TempUrdfFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace ovix::korvel
