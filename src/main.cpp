// The ovix program.
#include "app/cli_main.hpp"

int main(int argc, char** argv) { return ovix::cli::cli_main(argc, argv); }
