// The tunnel's configuration: one JSON object read once at start from the file named by
// "--conf". Its MQTT settings, device profile and the two addresses all stand at the top
// level of the object, as the record's parts do here (the parts are its bases).
//
//   auto conf = tunvex::LoadConf(path);            // "open : no such file or directory"
//   tunvex::Configuration c = tunvex::ArgsInit(path, log);  // or the process ends: 2
//
// Zero values are replaced where they are used (retryInterval, maxPacketSize,
// forwardAddr, clientID), not here. Plain values.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tunvex/internal/util/log.h"
#include "tunvex/pkg/tunvex/model/profile.h"
#include "tunvex/pkg/tunvex/mqtt/config.h"

namespace orvel::tunvex {

// The exit status of an invalid configuration.
inline constexpr int kExitInvalidConfiguration = 2;

struct Configuration : mqtt::Configuration, model::DeviceProfile {
  std::string forwardAddr;  // device mode: where each session connects
  std::string localAddr;    // client mode: where local connections are accepted
};

// Reads and decodes the file; a read or decoding error is returned as it is.
[[nodiscard]] Result<Configuration> LoadConf(const std::string& path);

// The whole configuration in the "%+v" form of log lines, without the values of
// `password` and `pkPassword`.
std::string ConfigurationText(const Configuration& conf);

// Whether each of `keys` (of "server", "group", "device", "localAddr") holds a value; the
// first that is empty, absent from the file or misspelt there, is named in the error
// "the key \"%s\" is missing or empty".
[[nodiscard]] Status RequireKeys(const Configuration& conf, std::initializer_list<std::string_view> keys);

// LoadConf, or on its error the line "invalid configuration, err: <error>" at panic
// level on `log` and the end of the process with status 2.
Configuration ArgsInit(const std::string& path, const util::Logger& log);

}  // namespace orvel::tunvex
