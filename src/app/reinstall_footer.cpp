#include "app/reinstall_footer.hpp"

#include "commands/update/release.hpp"
#include "output/diagnostics.hpp"
#include "output/stream.hpp"

namespace ovix::cli {

std::string reinstall_footer_lines(ReinstallAfter after, bool release_repository) {
  // The program is built from its source folder; the skills come from the release repository's
  // installer, through the program itself.
  std::string out =
      "  in a checkout of the source: ./scripts/install-deps && cmake --preset default && cmake "
      "--build --preset default && build/bin/ovix --version\n";
  if (!release_repository) {
    out +=
        "  set OVIX_CLI_UPDATE_REPO to the release repository (owner/name), then: ovix update "
        "--skills\n";
  } else if (after == ReinstallAfter::Failure) {
    out += "  ovix update --skills\n";
  }
  return out;
}

void print_reinstall_footer(ReinstallAfter after) {
  write_to(Stream::Stderr, "\n");
  print_hint("if the CLI or its skills look broken, reinstall with:");
  write_to(Stream::Stderr, reinstall_footer_lines(after, update::update_repo().has_value()) + "\n");
}

}  // namespace ovix::cli
