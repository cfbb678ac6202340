#include "ov-connect-mgmt/listen/listen.h"

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/stop_signals.h"
#include "common/text_forms.h"
#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/util/property.h"
#include "platform/libzrb/zrb.h"

namespace orvel::ocm::listen {
namespace {

// Written by two threads (this one and the library's): each line under the stream's
// lock and flushed at once, so that a reader of a pipe sees events as they come and no
// line is torn.
void FlushedLine(std::string_view text) {
  ::flockfile(stdout);
  util::Line(text);  // takes the lock again; stdio locks are recursive
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// The library keeps the context for the rest of the process; so does this program.
zrb_event_context* g_context = nullptr;

}  // namespace

int check_listen_interface(const std::string& interface) {
  if (!util::get_network_property(interface, "DeviceType")) {
    util::Line("Err(No such device)");
    return 1;
  }
  return listen_properties(interface);
}

int listen_properties(const std::string& interface) {
  // Blocked here, before any thread exists: every thread started later (the library's
  // included) inherits the mask, and only `stops` takes the signals.
  if (int err = BlockStopSignals({SIGINT, SIGTERM, SIGHUP}); err != 0) {
    util::ErrLine("Fail To Start Listen Event: " + ErrnoText(err));
    return 1;
  }
  std::optional<StopSignals> stops;
  try {
    stops.emplace(StopSignals::Start::kKept, std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
  } catch (const std::system_error& e) {
    util::ErrLine(std::string("Fail To Start Listen Event: ") + e.what());
    return 1;
  }

  g_context = zrb_init_property_changed_event_context();
  bool failed = false;
  if (int rc = zrb_subscribe_properties_changed_interface(interface.c_str(), g_context, on_property_changed);
      rc != 0) {
    FlushedLine(util::LibraryErrorLine(rc));
    failed = true;
  } else {
    FlushedLine("Register Success:" + interface);
  }
  if (int rc = zrb_start_listen_subscribe_properties_changed_event(g_context); rc != 0) {
    FlushedLine(util::LibraryErrorLine(rc));
    failed = true;
  } else {
    FlushedLine("Start Listen Success:" + interface);
  }

  (void)stops->Wait();
  FlushedLine("Stop Listening...");
  return failed ? 1 : 0;
}

int32_t on_property_changed(const char* interface, const char* property, const char* value) {
  FlushedLine(std::string("interface_name:").append(util::c_str_to_string(interface)));
  FlushedLine(std::string("property_name:").append(util::c_str_to_string(property)));
  FlushedLine(std::string("property_value:").append(util::c_str_to_string(value)).append("\n"));
  return 0;
}

}  // namespace orvel::ocm::listen
