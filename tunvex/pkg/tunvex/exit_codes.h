// The exit statuses of tunvex, all modes. An exit with any status but 0 ends the process
// at once: nothing further is published, so the broker sends the last will of the
// connection; only device mode's limits (23, 24) first say "disconnect", retained, as its
// orderly end does. (2, an invalid configuration file, is config.h's
// kExitInvalidConfiguration.)
#pragma once

namespace orvel::tunvex {

inline constexpr int kExitOK = 0;
// The command line was not accepted; in client and check mode also: the MQTT connection
// could not be set up, or an established one was lost; in device mode: a start-up step
// failed (the agent then closes the session as failed rather than keep one with no
// tunnel behind it).
inline constexpr int kExitCommandLine = 1;
inline constexpr int kExitMqttConnection = 1;
inline constexpr int kExitStartUpFailed = 1;
inline constexpr int kExitDeviceNotFound = 21;
inline constexpr int kExitDeviceOffline = 22;
inline constexpr int kExitConnectionTimeLimit = 23;
inline constexpr int kExitIdleTimeLimit = 24;
inline constexpr int kExitListenFailed = 41;
inline constexpr int kExitAcceptFailed = 42;

}  // namespace orvel::tunvex
