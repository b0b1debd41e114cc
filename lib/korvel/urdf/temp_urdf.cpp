/*
 * Puts a text into a uniquely named temporary file whose owner unlinks it on destruction.
 */
#include "korvel/urdf/temp_urdf.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/write_all.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::korvel {

Result<TempUrdfFile, TempUrdfFile::Failure> TempUrdfFile::write(std::string_view text) {
  std::string pattern = platform::temp_folder().string();
  if (pattern.back() != '/') pattern += '/';
  pattern += ".tmpXXXXXX.urdf";
  // mkstemps opens with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return fail(Failure{Stage::Create, std::error_code(errno, std::generic_category())});
  // `mkstemps` has replaced the X's in `pattern` by now. Taking ownership before the write lets
  // the destructor remove the file on both failure returns below.
  TempUrdfFile file(pattern);
  if (const std::error_code ec = base::write_all(fd, text)) {
    ::close(fd);
    return fail(Failure{Stage::Write, ec});
  }
  if (::close(fd) != 0) {
    return fail(Failure{Stage::Write, std::error_code(errno, std::generic_category())});
  }
  return file;
}

TempUrdfFile::~TempUrdfFile() {
  // A moved-from object has an empty path and must not unlink the new owner's file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace ovix::korvel
