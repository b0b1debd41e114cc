// Minimal entry point: prints the program's version.
#include <cstdio>
#include <cstring>

#include "base/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("version: %s\n", ovix::kCliVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: ovix --version\n");
  return 2;
}
