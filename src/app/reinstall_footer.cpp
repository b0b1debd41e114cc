#include "app/reinstall_footer.hpp"

#include "output/diagnostics.hpp"
#include "output/stream.hpp"

namespace ovix::cli {

void print_reinstall_footer() {
  write_to(Stream::Stderr, "\n");
  print_hint("if the CLI or its skills look broken, reinstall with:");
  // The program is built from its source folder; the skills come from the program itself.
  write_to(Stream::Stderr,
           "  ./scripts/install-deps && cmake --preset default && cmake --build --preset default "
           "&& build/bin/ovix --version\n"
           "  ovix update --skills\n"
           "\n");
}

}  // namespace ovix::cli
