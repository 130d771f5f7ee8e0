// Program entry: parses the command line, dispatches, prints a failed command's error.
#include "cli/cli.hpp"
#include "cli/dispatch.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  // Rows must reach a pipe as soon as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto parsed = mirvak::cli::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<mirvak::cli::ParseExit>(&parsed)) {
    std::fputs(exit->out_text.c_str(), stdout);
    std::fputs(exit->err_text.c_str(), stderr);
    return exit->status;
  }
  auto outcome = mirvak::cli::run(std::get<mirvak::cli::Cli>(parsed));
  if (!outcome) {
    std::fprintf(stderr, "error: %s\n", outcome.error().c_str());
    return 1;
  }
  return mirvak::cli::to_process_status(*outcome);
}
