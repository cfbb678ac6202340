// The control commands of ov-connect-mgmt: start, stop, reload, default, configure and
// timesync. Each returns the program's exit status.
//
//   return control::Reload(matches.IsPresent("dyn-conf"));
//
// Single-threaded, like the program; Configure waits for the dialog it starts.
#pragma once

#include <optional>
#include <string>

namespace orvel::ocm::control {

int Start();
int Stop();
// With `dyn_conf`, applies the in-memory configuration; else rereads the files.
int Reload(bool dyn_conf);
// Factory settings for one interface (`factory_file`) or for all; then a reload from
// the files when `reload` is set.
int Default(const std::optional<std::string>& factory_file, bool reload);
// Runs the connection manager's dialog script on the program's own terminal.
int Configure();
int Timesync(const std::string& method, const std::optional<std::string>& interface);

}  // namespace orvel::ocm::control
