// Operator commands on a cellular modem: `unlock_pin` and `unlock_puk` (only while the
// connection manager is stopped), `modem upgrade` and `debug diag`. The upgrade and the
// diagnosis start a long operation in the library and follow its status word until it
// ends. Each returns the program's exit status.
//
//   if (pin.empty()) { util::Line("Please type in SIM PIN"); return 1; }
//   return diagnosis::run_unlock_pin("Cellular1", pin);
//
// Polling never spins: the upgrade waits a second after every query (the library's own
// pace) and, after a failed query, gives up once kMaxFailedQueries have failed in a row;
// the diagnosis waits kShortPoll before asking again when the status does not ask for a
// longer wait. PINs and PUKs go to the library only, never into a message.
//
// Single-threaded, like the program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvel::ocm::diagnosis {

// Waits between progress queries.
inline constexpr std::chrono::milliseconds kUpgradePoll{1000};
inline constexpr std::chrono::milliseconds kDiagnosisLongPoll{2000};
inline constexpr std::chrono::milliseconds kShortPoll{200};
// Failed upgrade queries in a row after which the command stops following it.
inline constexpr int kMaxFailedQueries = 10;

// True unless the state text is exactly "Stopped".
bool is_not_stopped(std::string_view state);

int run_unlock_pin(const std::string& interface, const std::string& pin);
int run_unlock_puk(const std::string& interface, const std::string& puk, const std::string& pin);
// `file_path` empty: the modem's own source.
int upgrade_modem_firmware(const std::string& interface, const std::string& file_path, bool force);
int run_diagnosis(const std::string& interface);

}  // namespace orvel::ocm::diagnosis
