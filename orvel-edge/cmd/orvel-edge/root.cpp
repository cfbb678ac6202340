#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/fs.h"
#include "common/stop_signals.h"
#include "common/text_forms.h"
#include "orvel-edge/cmd/orvel-edge/commands.h"
#include "orvel-edge/cmd/orvel-edge/version.h"
#include "orvel-edge/pkg/core/database/database.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/logging/audit/commands.h"

namespace orvel::edge::cmd {
namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

const CLI::App* Selected(const CLI::App& app) {
  const CLI::App* cmd = &app;
  for (;;) {
    auto subs = cmd->get_subcommands();
    if (subs.empty()) return cmd;
    cmd = subs.front();
  }
}

// The parser's report of the error and the usage on standard error, then the error on
// standard output.
int Report(const CLI::App& cmd, const std::string& message) {
  std::fflush(stdout);
  std::cerr << "Error: " << message << "\n" << cmd.help() << std::flush;
  std::cout << message << std::endl;
  return 1;
}

}  // namespace

Status ApplyLogFile(const std::string& log_file) {
  edgef::InitLogger();
  if (log_file.empty()) {
    edgef::SetOutput(stdout);
    return {};
  }
  if (auto st = MkdirAll(DirOf(log_file), 0755); !st) {
    return Fail(Wrap(st.error(), "Failed to create log file directory: {}", st.error()));
  }
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error cause = Errorf("open {}: {}", log_file, ErrnoText(errno));
    return Fail(Wrap(cause, "Failed to open log file: {}", cause));
  }
  // Stays open until the process ends: it becomes the process's standard output too.
  std::FILE* out = ::fdopen(fd, "a");
  if (out == nullptr) {
    Error cause = Errorf("open {}: {}", log_file, ErrnoText(errno));
    ::close(fd);
    return Fail(Wrap(cause, "Failed to open log file: {}", cause));
  }
  edgef::SetOutput(out);
  return {};
}

void BuildCommandTree(CommandTree& tree) {
  CLI::App& root = tree.root;
  root.add_option("--log-file", tree.log_file, "log file path (default: stdout)");
  root.set_version_flag("-v,--version", fmt::format("{} version {}", root.get_name(), VersionText()),
                        "version for sysman");
  // The global option is valid after any command too.
  root.fallthrough();

  tree.daemon = root.add_subcommand("daemon", "Run daemon");
  tree.actions[tree.daemon] = [] { return RunDaemon(); };
  tree.daemons.insert(tree.daemon);

  tree.version = root.add_subcommand("version", "Print the version number");
  tree.actions[tree.version] = [] { return RunVersion(); };

  // Parents: their children come with the core-db store and the audit service.
  tree.core_db = root.add_subcommand("core-db", "Core Database");
  CLI::App* show = tree.core_db->add_subcommand("show", "show core database content");
  tree.actions[show] = [] { return core::database::RunShow(); };
  tree.audit = root.add_subcommand("audit", "Audit service management");
  audit::Commands audit_cmds = audit::AddCommands(*tree.audit);
  tree.actions[audit_cmds.daemon] = [] { return audit::RunDaemon(); };
  tree.daemons.insert(audit_cmds.daemon);
  tree.actions[audit_cmds.ls] = audit_cmds.list;

  CLI::App* help = root.add_subcommand("help", "Help about any command");
  tree.actions[help] = [&tree, help] {
    // "help audit": the root's global option handling parses "audit" as a command of
    // its own beside "help"; that command (and its chosen children) is explained.
    const CLI::App* target = &tree.root;
    for (const CLI::App* sub : tree.root.get_subcommands()) {
      if (sub != help) {
        target = Selected(*sub);
        break;
      }
    }
    // The formatter directly: App::help would describe the selected "help" instead.
    std::cout << target->get_formatter()->make_help(target, target->get_name(), CLI::AppFormatMode::Normal)
              << std::flush;
    return Status{};
  };
}

int Execute(int argc, char** argv) {
  CommandTree tree;
  BuildCommandTree(tree);
  try {
    tree.root.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return tree.root.exit(e);
  } catch (const CLI::ParseError& e) {
    return Report(*Selected(tree.root), e.what());
  }

  const CLI::App* cmd = Selected(tree.root);
  auto action = tree.actions.find(cmd);
  if (action == tree.actions.end()) {
    std::cout << cmd->help() << std::flush;
    return 0;
  }
  if (!tree.daemons.contains(cmd)) {
    // No thread has started yet; a short command ends at Ctrl-C like any other.
    UnblockStopSignals();
  }
  if (auto st = ApplyLogFile(tree.log_file); !st) return Report(*cmd, st.error().message());
  if (auto st = action->second(); !st) {
    if (st.error().Is(edgef::ErrLogged)) return 1;  // its cause is in the log already
    return Report(*cmd, st.error().message());
  }
  return 0;
}

}  // namespace orvel::edge::cmd
