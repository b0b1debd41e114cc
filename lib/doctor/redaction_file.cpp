// Redaction of one file into another: the source is read whole (mapped where it can be), must
// be UTF-8, and is redacted by the engine; the result replaces the destination only once it is
// wholly written and synced, so a failure leaves nothing behind and the destination untouched.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text/utf8.hpp"
#include "doctor/redaction.hpp"
#include "doctor/redaction_internal.hpp"
#include "platform/file.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::doctor {
namespace {

/// The largest redaction buffer a thread keeps for its next file.
constexpr std::size_t kKeptRedactionBuffer = 64u << 20;

/// A file's bytes read for redaction: mapped where the system maps it (no copy and no memory of
/// this process's own), else read into a buffer. A mapped file must not shrink while it is read
/// (its pages would be gone): the export redacts its own staged copies, which nothing else
/// writes.
class SourceText {
 public:
  SourceText() = default;
  SourceText(const SourceText&) = delete;
  SourceText& operator=(const SourceText&) = delete;
  ~SourceText() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
  }

  std::error_code load(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::error_code(errno, std::generic_category());
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (S_ISREG(st.st_mode) && size > 0) {
      void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        ::madvise(at, size, MADV_SEQUENTIAL);
        mapped_ = at;
        mapped_size_ = size;
        return {};
      }
    }
    // Read straight into the text, sized once by the file's length (a file that grows
    // meanwhile is read on to its end).
    std::size_t length = 0;
    read_.resize(size + 1);
    for (;;) {
      if (length == read_.size()) read_.resize(read_.size() * 2);
      const ssize_t n = ::read(fd, read_.data() + length, read_.size() - length);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::error_code(errno, std::generic_category());
      }
      length += static_cast<std::size_t>(n);
    }
    read_.resize(length);
    return {};
  }

  std::string_view text() const {
    if (mapped_ != nullptr) return {static_cast<const char*>(mapped_), mapped_size_};
    return read_;
  }

 private:
  void* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::string read_;
};

}  // namespace

Result<RedactedSizes, IoError> redact_file(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           bool pseudonymize) {
  auto in = platform::open_for_read(source);
  if (!in) return fail(IoError::of(in.error()));
  SourceText source_text;
  if (const std::error_code e = source_text.load(in->fd())) return fail(IoError::of(e));
  in->close();
  const std::string_view text = source_text.text();
  if (!base::is_valid_utf8(text)) {
    return fail(
        IoError::refusal(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  // The redacted text is made in a buffer each thread keeps from file to file (an export
  // redacts many files of about the same size on the same workers): its pages are not taken
  // and given back for every file. A buffer grown past a large file's size is not kept.
  thread_local std::string redacted;
  struct Release {
    std::string& buffer;
    ~Release() {
      if (buffer.capacity() > kKeptRedactionBuffer) std::string().swap(buffer);
    }
  } release{redacted};
  if (auto r = internal::redact_valid_into(text, pseudonymize, redacted); !r) {
    return fail(IoError::refusal(std::errc::io_error, r.error().message));
  }

  std::filesystem::path dir = destination.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(IoError::of(ec));
  } else {
    dir = ".";
  }
  auto tmp = platform::create_temp_file(dir, ".tmp");
  if (!tmp) return fail(IoError::of(tmp.error()));
  auto discard = [&](std::error_code error) {
    tmp->file.close();
    ::unlink(tmp->path.c_str());
    return fail(IoError::of(error));
  };
  if (auto e = tmp->file.write_all(redacted)) return discard(e);
  if (auto e = tmp->file.sync()) return discard(e);
  tmp->file.close();
  if (::rename(tmp->path.c_str(), destination.c_str()) != 0) {
    return discard(std::error_code(errno, std::generic_category()));
  }
  return RedactedSizes{text.size(), redacted.size()};
}

}  // namespace ovix::doctor
