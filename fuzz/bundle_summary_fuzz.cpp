// Feeds arbitrary bytes to the user-data bundle readers of `user import` as a bundle file: no
// crash, and when the summary is read its working copy holds exactly the file's bytes and is
// gone once the summary is; the tactile listing names only "devices/<sn>/tactile/<model>"
// files with a non-empty serial and one of the three model names.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "commands/user/bundle_file.hpp"

namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  using namespace ovix::cli::user;
  static const fs::path input = [] {
    std::string name = (fs::temp_directory_path() / "bundle_summary_fuzz_XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return fs::path(name);
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path copy;
  if (auto summary = read_bundle_summary(input)) {
    copy = summary->working_copy.path();
    if (read_whole(copy) != bytes) std::abort();
    if (summary->manifest_version && bytes.empty()) std::abort();
  }
  if (!copy.empty() && fs::exists(copy)) std::abort();

  if (auto models = list_bundle_tactile_models(input)) {
    for (const auto& [serial, files] : *models) {
      if (serial.empty() || serial.find('/') != std::string::npos) std::abort();
      for (const std::string& file : files) {
        if (file != "contact.safetensors" && file != "contact.npz" && file != "contact.json")
          std::abort();
      }
    }
  }
  return 0;
}
