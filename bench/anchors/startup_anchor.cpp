// The start-up anchor: a program linked with the same shared libraries as ovix that prints the
// two lines of `ovix --version` and exits.
#include <fmt/core.h>
#include <utf8proc.h>

int main() {
  fmt::print("commit: {}\nversion: {}\n", "00000000",
             utf8proc_version() != nullptr ? "2026.11.23" : "");
}
