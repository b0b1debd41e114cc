// Feeds arbitrary bytes to the firmware package reader as a file: no crash, no entry read
// past its cap whatever the archive announces, and a package accepted only with one image
// whose SHA-256 is the one its manifest declares.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/sha256.hpp"
#include "commands/upgrade/firmware_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix;
  static const int fd = ::memfd_create("firmware-package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(fd, data + at, size - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto package = cli::read_firmware_package(path);
  if (!package) return 0;
  if (package->image.size() > cli::kMaxPackageImageBytes) std::abort();
  if (!package->image_name.ends_with(".bin")) std::abort();
  if (!cli::same_digest(base::sha256_hex(package->image), package->manifest.digest.value))
    std::abort();
  return 0;
}
