// The `datausage` command: the traffic counters that the connection manager keeps for
// an interface (in total, since a date, or over a period) as the two lines "rx: <n>
// bytes" and "tx: <n> bytes", which the lifecycle agent reads, or a reset of them.
//
//   return show_datausage("Cellular1", /*reset=*/false, since, to);   // the exit status
//
// Dates are passed to the library as typed. Single-threaded, like the program.
#pragma once

#include <optional>
#include <string>

namespace orvel::ocm::datausage {

// An absent or empty date counts as not given. Status 0 after the counters or the reset;
// 1 after a library error line, or for a period end without a beginning.
int show_datausage(const std::string& interface, bool reset, const std::optional<std::string>& since,
                   const std::optional<std::string>& to);

}  // namespace orvel::ocm::datausage
