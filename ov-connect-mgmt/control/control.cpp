/*
 * Carries out the control commands and returns their exit statuses. Most handlers make one library
 * call, print the library's error and return 1 if the result is nonzero, and otherwise print a
 * confirmation. Default() can chain a second call, a reload from the files, but only after the
 * reset succeeded. Configure() makes no library call: it starts a shell script, waits for it and
 * ignores how it ended.
 */
#include "ov-connect-mgmt/control/control.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "common/root.h"
#include "ov-connect-mgmt/util/output.h"
#include "platform/libzrb/zrb.h"

extern char** environ;

namespace orvel::ocm::control {
namespace {

constexpr std::string_view kShell = "/usr/bin/bash";
constexpr std::string_view kDialogScript = "/lib/orvel/OrvelConnectionManager/script/configure_dialog.sh";
// The status of a program that could not start its child at all.
constexpr int kCouldNotRun = 101;

// The script's path is handed to `bash -c` as a command line; a root directory with
// blanks or shell characters in it must stay one word there.
std::string ShellWord(const std::string& path) {
  // An empty path is not plain and comes out as '', since an unquoted empty word would vanish from
  // the command line.
  bool plain = !path.empty();
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    plain &= ok;
  }
  if (plain) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int Reload0ThenReport() {
  int rc = zrb_control_reload(0);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line("Configuration reload completed successfully.");
  return 0;
}

}  // namespace

int Start() {
  int rc = zrb_control_start();
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line("ov-connect-mgmt start successfully");
  return 0;
}

int Stop() {
  int rc = zrb_control_stop();
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line("ov-connect-mgmt stop successfully");
  return 0;
}

int Reload(bool dyn_conf) {
  // Printed before the call, so this line stays in the output even when the reload fails.
  util::Line(dyn_conf ? "Reloaded settings modified via dynamic configuration." : "Reloaded configuration from files.");
  int rc = zrb_control_reload(dyn_conf ? 1 : 0);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line("Configuration reload completed successfully.");
  return 0;
}

int Default(const std::optional<std::string>& factory_file, bool reload) {
  // Presence decides, not content: an empty name still goes to the reset of a single interface and
  // does not turn into a full reset.
  int rc = factory_file ? zrb_control_reset_interface_factory(factory_file->c_str()) : zrb_control_reset_factory();
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line("ov-connect-mgmt reset factory successfully.");
  if (!reload) {
    util::Line("Please execute 'ov-connect-mgmt reload' to enable it.");
    return 0;
  }
  util::Line("we will execute reload to enable it.");
  return Reload0ThenReport();
}

int Configure() {
  std::string shell = RootPath(kShell);
  std::string script = ShellWord(RootPath(kDialogScript));
  char* argv[] = {shell.data(), const_cast<char*>("-c"), script.data(), nullptr};
  // Text still buffered here would otherwise appear after the dialog's output, which goes to the
  // same streams.
  util::Flush();
  // The dialog talks to the operator, so it gets this program's own standard streams.
  // This program ignores SIGPIPE; the dialog gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(err) below.
  int err = posix_spawn(&pid, shell.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    util::ErrLine(std::string("Could not run the command: ") + std::strerror(err));
    return kCouldNotRun;
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the program could end while the dialog is
  // still running.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The dialog's own outcome is its business; this program only had to run it.
  return 0;
}

int Timesync(const std::string& method, const std::optional<std::string>& interface) {
  // Stays empty for Disabled and Chrony, even when an interface was given, so the ignored argument
  // never reaches the library.
  std::string iface;
  if (method == "GPS" || method == "Cellular") {
    if (!interface) {
      util::Line("Error: '" + method + "' method requires a cellular interface name.");
      util::Line("Usage:");
      util::Line("  ov-connect-mgmt timesync " + method + " <interface>");
      return 1;
    }
    iface = *interface;
  } else if (interface) {
    util::Line("Warning: '" + method + "' method does not require an interface. Ignoring extra argument.");
  }
  // Unlike in the other handlers, every failure gets the same fixed text and the library's code is
  // not shown.
  if (zrb_timesync(method.c_str(), iface.c_str()) != 0) {
    util::Line("Set time sync unsuccessfully");
    return 1;
  }
  util::Line("Note: Time synchronization is not active.");
  util::Line("");
  util::Line("The Chrony service will be disabled once you run:");
  util::Line("    ov-connect-mgmt reload");
  util::Line("");
  util::Line("To enable time sync, please make sure to run:");
  util::Line("    ov-connect-mgmt reload");
  util::Line("");
  return 0;
}

}  // namespace orvel::ocm::control
