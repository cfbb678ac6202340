// The data that cloud commands carry (decoded from a command's text value) and the
// level table of the modem's signal quality words.
//
//   Result<RunScriptReq> req = DecodeRunScriptReq(in.Value);
//   if (!req) ... "failed to unmarshal data: " + req.error().message() ...
//   if (auto it = SiganlStrengthMap.find(cell.SignalStrength); it != SiganlStrengthMap.end()) level = it->second;
//
// Decoding follows the daemon records' rules (edge_model.h). The table is made once
// before main and never changes, so any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvel::agent::vrk_model {

// A package to install: its address; the type is carried, not acted on.
struct OTAReq {
  std::string URL;
  std::string Type;
};

// A script archive to run: its address; the time limit is carried, not acted on.
struct RunScriptReq {
  std::string URL;
  int32_t ExecutionTimeout = 0;
};

[[nodiscard]] Result<OTAReq> DecodeOTAReq(std::string_view text);
[[nodiscard]] Result<RunScriptReq> DecodeRunScriptReq(std::string_view text);

// The modem's signal quality word to its level, 0 to 3; matched exactly, case included.
// "Good" and "Excellent" share level 3.
extern const std::map<std::string, int, std::less<>> SiganlStrengthMap;

}  // namespace orvel::agent::vrk_model
