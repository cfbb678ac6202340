// `debug listen <interface>`: follows the connection manager's property changes of one
// interface and prints each as three lines ("interface_name:", "property_name:",
// "property_value:" and an empty line) until SIGINT, SIGTERM or SIGHUP, then
// "Stop Listening...". The exit status is 1 when the subscription or the start of the
// listening failed (the command still waits for the signal), else 0.
//
//   if (!interface) { ...missing-argument rule... }
//   return listen::check_listen_interface(*interface);
//
// The stop signals are blocked before the library starts its delivery thread, so that
// they reach only the listener's StopSignals (outside signal context);
// events arrive on the library's thread through on_property_changed. Call once per
// process, from the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::ocm::listen {

// "Err(No such device)" and 1 when the interface's "DeviceType" cannot be read; else
// listen_properties.
int check_listen_interface(const std::string& interface);

// Subscribes, starts and waits for a stop signal; returns the exit status.
int listen_properties(const std::string& interface);

// The library's callback: prints one event and returns 0. Missing texts and texts that
// are not UTF-8 print as empty.
int32_t on_property_changed(const char* interface, const char* property, const char* value);

}  // namespace orvel::ocm::listen
