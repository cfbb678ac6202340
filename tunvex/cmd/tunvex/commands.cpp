#include "tunvex/cmd/tunvex/commands.h"

#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tunvex/pkg/tunvex/exit_codes.h"
#include "tunvex/pkg/tunvex/version.h"

namespace orvel::tunvex::cmd {
namespace {

struct Subcommand {
  CLI::App* app = nullptr;
  std::string conf;
  std::vector<std::string> ignored;  // positional arguments
};

// Device mode is the agent's, which always names a file (without one it ends as an
// invalid configuration); the remote user's modes require the option.
void AddSubcommand(CLI::App& root, Subcommand& sub, const std::string& name, const std::string& text,
                   bool conf_required) {
  sub.app = root.add_subcommand(name, text);
  sub.app->add_option("-c,--conf", sub.conf, "configuration path")->required(conf_required);
  sub.app->add_option("args", sub.ignored)->group("");  // accepted and not used
}

}  // namespace

int Execute(int argc, char** argv, const Modes& modes) {
  CLI::App root("secure tunneling over MQTT", "tunvex");
  root.set_version_flag("-v,--version", fmt::format("tunvex version {}", VERSION));
  root.require_subcommand(0, 1);
  Subcommand device, client, check;
  AddSubcommand(root, device, "device", "Run device Mode, forward source local port to MQTT", false);
  AddSubcommand(root, client, "client", "Run client Mode", true);
  AddSubcommand(root, check, "check", "Run check Mode", true);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help() << std::flush;  // the chosen subcommand's, when there is one
    return kExitOK;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n' << std::flush;
    return kExitOK;
  } catch (const CLI::ParseError& e) {
    std::cout << "Error: " << e.what() << '\n' << std::flush;
    return kExitCommandLine;
  }

  for (const Subcommand* sub : {&device, &client, &check}) {
    if (!sub->app->parsed()) continue;
    const Mode& mode = sub == &device ? modes.device : sub == &client ? modes.client : modes.check;
    return mode({.conf = sub->conf});
  }
  std::cout << root.help() << std::flush;
  return kExitOK;
}

}  // namespace orvel::tunvex::cmd
