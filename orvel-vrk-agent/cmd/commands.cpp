/*
 * Turns the command line into one action and a Status. Execute builds the parser tree, parses into
 * local variables, then dispatches on whichever subcommand was parsed. Help and version texts go
 * to standard output; failures pass through Reported, which prints them once and hands the same
 * error back for the exit status. Only a daemon start skips that step and returns its result
 * directly.
 */
#include "orvel-vrk-agent/cmd/commands.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/root.h"
#include "orvel-vrk-agent/internal/shared/shared.h"

// The short source revision, written at build time (cmake/revision.cmake).
extern const char kOrvelGitRevision[];

namespace orvel::agent::cmd {
namespace {

// Works from files alone, without contacting the daemon: a readable PID file counts as running,
// and its content is not used. DaemonRun writes that file and registers its removal. An absent
// file is an answer, not an error, so the result is still success; other read errors fail.
Status RunStatus() {
  const std::string pid_path = RootPath(shared::kPidFile);
  auto pid = shared::ReadFile(pid_path);
  if (!pid) {
    if (pid.error().Is(shared::ErrNotExist)) {
      std::fputs("The daemon is not running\n", stdout);
      // An agent run under another ORVEL_ROOT keeps its files elsewhere: say where we looked.
      std::fflush(stdout);
      std::fprintf(stderr, "(no PID file at %s)\n", pid_path.c_str());
      return {};
    }
    return Fail(Wrap(pid.error(), "failed to read PID file: {}", pid.error()));
  }
  auto state = shared::ReadFile(RootPath(shared::kStateFile));
  if (!state) {
    if (state.error().Is(shared::ErrNotExist)) {
      // A PID file without a state file means that no state has been recorded yet.
      std::fputs("init\n", stdout);
      return {};
    }
    return Fail(Wrap(state.error(), "failed to read state file: {}", state.error()));
  }
  std::fwrite(state->data(), 1, state->size(), stdout);
  std::fputc('\n', stdout);
  return {};
}

Status RunImport(const Seams& seams, const std::string& file) {
  // The parser's required() asks only that the option be given; this refuses an empty value before
  // the import is called.
  if (file.empty()) return Fail(Error::New("credentials file path is required"));
  return seams.import_credentials(file);
}

// The parser's own complaint, in the words the agent's users know.
std::string ParseErrorText(const CLI::ParseError& e) {
  // RequiredError also covers other missing items, so the text must name the option too;
  // everything else keeps the parser's wording.
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && std::string(e.what()).find("--file") != std::string::npos) {
    return "required flag(s) \"file\" not set";
  }
  return e.what();
}

Status Reported(const Error& e) {
  // Flushed first so that buffered normal output comes before the error when both streams share a
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", e.message().c_str());
  return Fail(e);
}

}  // namespace

Status Execute(int argc, char** argv, const Seams& seams) {
  CLI::App root("Orvel VRK Agent", "orvel-vrk-agent");
  root.footer(fmt::format("Version {} (git:{})", shared::VRKAgentVersion, kOrvelGitRevision));
  root.set_version_flag("-v,--version",
                        fmt::format("orvel-vrk-agent version {} (git:{})", shared::VRKAgentVersion, kOrvelGitRevision),
                        "Show the version of the daemon");
  // Zero is allowed so that a bare call reaches the final branch and prints the help.
  root.require_subcommand(0, 1);

  CLI::App* start = root.add_subcommand("start", "Start the daemon");
  CLI::App* import = root.add_subcommand("import", "Import and encrypt credentials.yaml file");
  import->footer("Import a credentials.yaml file and encrypt it using AES-256");
  std::string file;
  CLI::Option* file_opt = import->add_option("-f,--file", file, "Path to credentials.yaml file to import");
  file_opt->required();
  CLI::App* status = root.add_subcommand("status", "Show the status of the daemon");
  CLI::App* version = root.add_subcommand("version", "Show the version of the daemon");
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  std::string help_topic;
  help->add_option("command", help_topic, "The command to explain");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    // CallForVersion is also a ParseError with exit code 0: caught after it, a version request
    // would print the help.
    std::fputs(fmt::format("{}\n", e.what()).c_str(), stdout);
    return {};
  } catch (const CLI::ParseError& e) {
    // --help of the root or of a command: the chosen command's help.
    if (e.get_exit_code() == 0) {
      std::cout << root.help() << std::flush;
      return {};
    }
    return Reported(Error::New(ParseErrorText(e)));
  }

  if (start->parsed()) return RunStart(seams.start);  // its errors are not printed here
  Status st;
  if (import->parsed()) {
    st = RunImport(seams, file);
  } else if (status->parsed()) {
    st = RunStatus();
  } else if (version->parsed()) {
    std::fputs(fmt::format("{}\n", shared::VRKAgentVersion).c_str(), stdout);
  } else if (help->parsed()) {
    // The tree's help() would explain "help" itself, the command chosen.
    const CLI::App* topic = &root;
    std::string name = root.get_name();
    if (!help_topic.empty()) {
      try {
        topic = root.get_subcommand(help_topic);
      } catch (const CLI::OptionNotFound&) {
        return Reported(Errorf("unknown help topic \"{}\"", help_topic));
      }
      // For the topic "import" the usage line then names "orvel-vrk-agent import".
      name += " " + help_topic;
    }
    std::cout << root.get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal) << std::flush;
  } else {
    std::cout << root.help() << std::flush;
  }
  // Branches that only print leave st at its initial success.
  if (!st) return Reported(st.error());
  return st;
}

}  // namespace orvel::agent::cmd
