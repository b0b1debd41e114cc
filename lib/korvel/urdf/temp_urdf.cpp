#include "korvel/urdf/temp_urdf.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace ovix::korvel {

Result<TempUrdfFile, TempUrdfFile::Failure> TempUrdfFile::write(std::string_view text) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = (dir && *dir) ? dir : "/tmp";
  if (pattern.back() != '/') pattern += '/';
  pattern += ".tmpXXXXXX.urdf";
  // mkstemps opens with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return fail(Failure{Stage::Create, std::error_code(errno, std::generic_category())});
  TempUrdfFile file(pattern);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Failure{Stage::Write, std::error_code(err, std::generic_category())});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return fail(Failure{Stage::Write, std::error_code(errno, std::generic_category())});
  }
  return file;
}

TempUrdfFile::~TempUrdfFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace ovix::korvel
