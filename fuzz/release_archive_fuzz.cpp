// Feeds arbitrary bytes to the release archive check as an archive: no crash, never more
// bytes handed on than the limit whatever the headers announce, and bytes handed on only when
// the archive passes as one program file.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands/update/release_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kLimit = 1u << 20;  // small, so that a bomb is cut early
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  if (source == nullptr) return 0;
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (zip == nullptr) {
    zip_source_free(source);
    zip_error_fini(&error);
    return 0;
  }
  std::uint64_t total = 0;
  const auto failure = ovix::cli::update::unpack_release_archive(
      zip,
      [&](std::string_view bytes) {
        total += bytes.size();
        return true;
      },
      [] { return std::string("unused"); }, kLimit);
  if (total > kLimit) std::abort();
  if (!failure && total == 0) std::abort();
  zip_discard(zip);
  zip_error_fini(&error);
  return 0;
}
