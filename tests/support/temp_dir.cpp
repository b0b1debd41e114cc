#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "base/crash.hpp"

namespace ovix::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "ovix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) base::crash("cannot create a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A test may have taken its folder's rights away; give them back so that it can go.
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace ovix::test
