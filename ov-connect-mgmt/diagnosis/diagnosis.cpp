/*
 * Runs the modem commands as short sequences of library calls and turns their results into lines
 * and an exit status. Both unlocks pass through ManagerStopped first and touch the SIM only if it
 * agrees. The upgrade and the diagnosis start an operation, then loop: query into a zeroed buffer,
 * read its first word with StatusWord, and pause through Wait. The two loops read that word
 * differently, so their end conditions are not interchangeable.
 */
#include "ov-connect-mgmt/diagnosis/diagnosis.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "ov-connect-mgmt/modem/modem_info.h"
#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/util/property.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::diagnosis {
namespace {

// The library is told 512 bytes; the few bytes beyond guard against one that writes a
// status word past the length it was given.
constexpr uint32_t kProgressLength = ZRB_PROGRESS_BUFFER_SIZE;
using ProgressBuffer = std::array<unsigned char, kProgressLength + 4>;

// Copying the bytes avoids the alignment and aliasing trouble of a pointer cast. The bytes 01 00
// 00 00 give 1.
uint32_t StatusWord(const ProgressBuffer& buf) {
  uint32_t word = 0;
  std::memcpy(&word, buf.data(), sizeof word);  // little-endian, as zrb.h requires
  return word;
}

// Whether the connection manager may be bypassed: it must be stopped, else the unlock
// would race the manager's own use of the modem. Prints the refusal.
bool ManagerStopped(std::string_view refusal) {
  char* state = zrb_control_get_state();
  if (!state) {
    util::Line("Get ZRB state failed");
    return false;
  }
  bool running = is_not_stopped(util::c_str_to_string(state));
  // The text is this function's to free, and `running` is worked out before that, so nothing reads
  // it afterwards.
  std::free(state);
  if (running) util::Line(refusal);
  return !running;
}

void Wait(std::chrono::milliseconds d) {
  util::Flush();  // what was printed shows while waiting
  std::this_thread::sleep_for(d);
}

}  // namespace

bool is_not_stopped(std::string_view state) { return state != "Stopped"; }

// The retries are read and printed after a wrong PIN as well, since that is when the operator
// needs them. Status 0 needs both the unlock and this reading to succeed.
int run_unlock_pin(const std::string& interface, const std::string& pin) {
  if (!ManagerStopped("Please use 'ov-connect-mgmt stop' command to stop ZRB before unlock pin")) return 1;
  int rc = zrb_sim_unlock_pin(interface.c_str(), pin.c_str());
  if (rc == 0) {
    util::Line("Unlock PIN success");
  } else {
    util::PrintLibraryError(rc);
  }
  zrb_modem_info rec;
  modem::preset_modem_record(rec);
  if (zrb_get_modem_info(interface.c_str(), &rec) != 0) {
    util::Line("Read Unlock Retries Fail");
    return 1;
  }
  int32_t retries = rec.unlockRetries;
  util::Line("Remaining Unlock Retries: " + std::to_string(retries));
  return rc == 0 ? 0 : 1;
}

int run_unlock_puk(const std::string& interface, const std::string& puk, const std::string& pin) {
  if (!ManagerStopped("Please use 'ov-connect-mgmt stop' command to stop ZRB before unlock puk")) return 1;
  int rc = zrb_sim_unlock_puk(interface.c_str(), puk.c_str(), pin.c_str());
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  util::Line("Unlock PUK success");
  return 0;
}

int upgrade_modem_firmware(const std::string& interface, const std::string& file_path, bool force) {
  int rc = zrb_fwr_upgrade(interface.c_str(), file_path.c_str(), force ? 1 : 0);
  if (rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  // Stays false after one failed query, so an upgrade followed to its end still gives 1 if a query
  // failed on the way.
  bool all_queries_ok = true;
  int failed_in_a_row = 0;
  for (;;) {
    ProgressBuffer buf{};
    rc = zrb_query_upgrade_info(interface.c_str(), buf.data(), kProgressLength);
    // Read even when the query failed: an end word, 1 or 2, that came with the error also stops
    // the loop. The zeroed buffer reads as not done if the library wrote nothing.
    uint32_t word = StatusWord(buf);
    bool done = word == 1 || word == 2;
    if (rc != 0) {
      util::PrintLibraryError(rc);
      all_queries_ok = false;
      // A library that keeps failing must not keep this program asking forever.
      if (done || ++failed_in_a_row >= kMaxFailedQueries) return 1;
      Wait(kUpgradePoll);
      continue;
    }
    failed_in_a_row = 0;
    Wait(kUpgradePoll);
    if (done) return all_queries_ok ? 0 : 1;
  }
}

int run_diagnosis(const std::string& interface) {
  std::optional<std::string> type = util::get_network_property(interface, "DeviceType");
  if (!type) {
    util::Line("Failed to get interface device type");
    return 1;
  }
  if (*type != "Modem") {
    util::Line("Unsupport '" + *type + "' type for diagnosis");
    return 0;
  }
  if (int rc = zrb_diagnosis_init(interface.c_str()); rc != 0) {
    util::PrintLibraryError(rc);
    return 1;
  }
  const std::string rule(64, '-');
  util::Line(rule);
  util::Line(std::string(20, '-') + "Start Diagnostic Process" + std::string(20, '-'));
  util::Line(rule);
  for (;;) {
    ProgressBuffer buf{};
    int rc = zrb_query_diagnosis_info(interface.c_str(), buf.data(), kProgressLength);
    // From the banner on, every way out gives status 0; only a failure before it gives 1.
    if (rc != 0) {
      util::PrintLibraryError(rc);
      return 0;
    }
    // Signed, because any negative word is the end, while bit 0 separately asks for the long wait.
    // So 0 waits 200 ms and 1 waits 2 s before the next query; -1 has bit 0 set and waits 2 s
    // before ending, and -2 ends at once.
    auto word = static_cast<int32_t>(StatusWord(buf));
    bool long_wait = (word & 1) != 0;
    if (long_wait) Wait(kDiagnosisLongPoll);
    if (word < 0) return 0;
    if (!long_wait) Wait(kShortPoll);
  }
}

}  // namespace orvel::ocm::diagnosis
