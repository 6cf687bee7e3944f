// qmr, the command-line client of the mesh.
#include <cstdlib>
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  using namespace qmr;
  // An unset variable gives an empty string, so callers treat unset and empty alike.
  auto getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  const i18n::Printer printer = i18n::NewPrinter(cli::pickLocale(getenv));
  cli::Invocation inv;
  // Arguments start after argv[0].
  inv.args.assign(argv + 1, argv + argc);
  inv.socket = cli::defaultSocket(getenv);
  inv.printer = &printer;
  inv.out = &std::cout;
  inv.err = &std::cerr;
  int status = cli::Run(inv);
  // Output is flushed before the status is returned.
  std::cout.flush();
  return status;
}
