// Program entry: parses the command line and dispatches the command.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

namespace {

constexpr const char* kAbout = "Local-model-first coding agent for explicit workflows and long tasks";

}  // namespace

int main(int argc, char** argv) {
  // Rows must reach a pipe as soon as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  CLI::App app{kAbout, "mirvak"};
  app.set_version_flag("-V,--version", std::string("mirvak ") + MIRVAK_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return 0;
}
