// The GPS monitor: one connection to gpsd, on a thread of its own, that keeps the last
// position report ("TPV") gpsd sent. gpsd is reached over TCP on the loopback address
// (port 2947 unless the owner says otherwise); the monitor asks it to stream reports
// (?WATCH={"enable":true,"json":true}) and reads them, one JSON object per line, until
// gpsd closes or breaks the connection. A line longer than kMaxLine is skipped whole.
// The last report is empty while no monitor runs.
//
//   auto monitor = std::make_shared<gps::Monitor>();
//   monitor->Start();                   // returns at once; a running monitor stays alone
//   gps::Position p = monitor->LastReport();
//   monitor->Stop();                    // closes the connection, joins the thread
//
// Nothing restarts a monitor by itself: after gpsd went away the next Start connects
// anew. A monitor that cannot connect logs "failed to monitor GPS: failed to connect to
// GPSD: %w" at debug level and ends.
//
// Thread safety: every member may be called from any thread at once. At most one
// monitor thread runs per object; Stop waits for it, and no Start after Stop starts one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"

namespace orvel::edge::osi::gps {

inline constexpr uint16_t kGpsdPort = 2947;
// gpsd's reports are a few KiB at most; a longer line is no report of ours.
inline constexpr size_t kMaxLine = 64 * 1024;
// A connection to the loopback address is accepted or refused at once; a full backlog
// must not hold a request or the monitor for long.
inline constexpr std::chrono::seconds kConnectTimeout{3};

// The position of the last report: 0 for a member it lacks (no fix) and while there is
// no report.
struct Position {
  double latitude = 0;
  double longitude = 0;
};

// The position of one report line when it is a position report (a JSON object whose
// "class" is "TPV"), nullopt for any other line.
std::optional<Position> ParseReport(std::string_view line);

// Cuts gpsd's byte stream into report lines, whatever pieces it arrives in, and hands on
// the position of each position report. A line longer than kMaxLine is dropped whole
// without being kept. One reader per stream; not for several threads at once.
class ReportReader {
 public:
  void Feed(std::string_view bytes, const std::function<void(const Position&)>& on_position);

 private:
  std::string line_;
  bool skipping_ = false;  // inside a line longer than kMaxLine
};

// A TCP connection to 127.0.0.1:`port`; "dial tcp 127.0.0.1:2947: connect: connection
// refused" and the like. `wake_fd`, when not -1, ends the wait early when it becomes
// readable ("dial tcp ...: operation canceled").
[[nodiscard]] Result<UniqueFd> DialGpsd(uint16_t port, int wake_fd = -1);

class Monitor {
 public:
  explicit Monitor(uint16_t port = kGpsdPort);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  uint16_t port() const { return port_; }

  // Starts a monitor in the background unless one runs or Stop was called.
  void Start();
  // Ends a running monitor (its connection closed, its report cleared) and waits for it.
  void Stop();
  // Whether a monitor runs (it may still be connecting).
  bool Running() const;

  // A copy of the last report's position.
  Position LastReport() const;

 private:
  void Run();
  void Watch(int fd);
  void SetReport(Position p);

  const uint16_t port_;
  UniqueFd wake_;  // eventfd: written once by Stop

  mutable std::mutex report_mu_;  // guards report_; held only to replace or copy it
  Position report_;

  mutable std::mutex run_mu_;  // guards running_, stopped_ and thread_
  bool running_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace orvel::edge::osi::gps
