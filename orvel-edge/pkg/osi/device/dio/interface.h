// The device's digital inputs and outputs as the interface manager reports them (tool
// word "dio"): direction, level, the edge event of an input and the hook script the
// interface manager runs for it; and the hook scripts themselves (listed, uploaded,
// deleted). Nothing is kept between calls.
//
//   dio::KRT3Provider p;
//   auto di = p.GetInfoByName("DI1");
//   Status st = p.SetInfo({.name = "DI1", .event = "rising", .hookName = "door"});
//   Status up = p.Upload(fd, "door");                     // the upload open on fd
//
// Providers hold no state; any number may be used from any threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/peripheral/script.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::dio {

inline constexpr std::string_view kTool = "dio";
// The hook that stands for none: listed last, reserved, never uploaded or deleted.
inline constexpr std::string_view kNoHook = "none";

// Carried by every refusal of a request (the handlers answer 400).
inline const Error ErrBadRequest = Error::New("dio bad request");
inline const Error ErrHookExists = Error::New("dio hook already exists");
inline const Error ErrHookReserved = Error::New("dio hook is reserved");
inline const Error ErrHookNotFound = Error::New("dio hook not found");
inline const Error ErrHookInUse = Error::New("dio hook in use");

using Hook = peripheral::Script;

// The hook scripts' words.
inline const peripheral::ScriptFamily kHooks{
    .tool = kTool,
    .list_call = "list_hook",
    .add_call = "add_hook",
    .delete_call = "delete_hook",
    .reserved_name = kNoHook,
    .tool_reserved_flag = false,
    .list_failure = "failed to get scripts: {}",
    .lookup_failure = "failed to get hooks: {}",
    .exists_form = "{}: hook {} already exists",
    .reserved_form = "{}: hook {} is reserved and cannot be deleted",
    .not_found_form = "{}: hook {} not found",
    .in_use_form = "{}: hook {} is in use by interface {}",
    .delete_failure = "failed to delete hook {}: {}",
    .add_call_failure = "failed to add QUBT hook: {}, log: {}",
    .delete_call_failure = "failed to delete QUBT hook: {}, log: {}",
    .err_exists = ErrHookExists,
    .err_reserved = ErrHookReserved,
    .err_not_found = ErrHookNotFound,
    .err_in_use = ErrHookInUse,
    .upload_area = "device/dio",
    .private_prefix = "hooks-",
};

// One item as the tool prints it; all texts.
struct QUBTInterface {
  std::string Name;                   // "name"
  std::string State;                  // "state": the level
  std::string Event;                  // "event"
  std::string Active;                 // "active": "yes" or another word
  std::string Direction;              // "direction": "input" or "output"
  std::string DirectionConfigurable;  // "directionConfigurable": "no" when fixed
  std::string HookName;               // "hookName"
};

// Option lists keyed by direction ("input", "output").
using DirectionOptions = peripheral::ModeOptions;

struct Capability {
  DirectionOptions stateOptions{};     // input: []; output: ["high", "low"]
  DirectionOptions eventOptions{};     // input: ["none", "rising", "falling", "change"]; output: []
  std::vector<std::string> directionOptions{};  // ["input", "output"]; [] when fixed
  DirectionOptions hookNameOptions{};  // input: the hooks, then "none"; output: []
};

// The REST record. In requests an empty text asks for no change; "active" is ignored.
struct Info {
  std::string name{};
  std::string state{};      // requests: "high", "low"
  std::string event{};      // requests: "none", "rising", "falling", "change"
  bool active = false;      // true exactly when the tool says "yes"
  std::string direction{};  // requests: "input", "output"
  std::string hookName{};
  Capability capabilities{};  // ignored in requests

  nlohmann::ordered_json ToJson() const;
  // A request; members matched by name in any case, one of the wrong type fails.
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Error: "failed to get interfaces: %v", or the hook list's.
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  // Error: "failed to get interface %s: %w", or the hook list's.
  [[nodiscard]] virtual Result<Info> GetInfoByName(std::string_view name) const = 0;
  // Checks every setting against the options of the direction in force (the requested
  // one, else the current one) before running anything, then runs "set_direction",
  // "set_state", "set_event", "set_hook" for the values that differ, in this order.
  // A refusal carries ErrBadRequest.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
  // The tool's hooks, then "none". Error: "failed to get scripts: %w".
  [[nodiscard]] virtual Result<std::vector<Hook>> GetHooks() const = 0;
  // peripheral::UploadScript with kHooks.
  [[nodiscard]] virtual Status Upload(int fd, std::string_view name) const = 0;
  // peripheral::DeleteScript with kHooks and the items' hooks.
  [[nodiscard]] virtual Status DeleteHookByName(std::string_view name) const = 0;
};

}  // namespace orvel::edge::osi::dio
