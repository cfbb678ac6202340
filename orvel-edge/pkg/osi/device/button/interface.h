// The device's buttons as the interface manager reports them (tool word "button"), each
// bound to one action: a script the interface manager keeps, or "disabled"; and the
// action scripts themselves (listed, uploaded, deleted). Nothing is kept between calls.
//
//   button::KRT3Provider p;
//   auto all = p.GetInfos();
//   Status st = p.SetInfo({.name = "SW1", .action = "door"});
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

namespace orvel::edge::osi::button {

inline constexpr std::string_view kTool = "button";
// The action that stands for none: listed last, reserved, never uploaded or deleted.
inline constexpr std::string_view kDisabled = "disabled";

// Carried by every refusal of a request (the handlers answer 400).
inline const Error ErrBadRequest = Error::New("button bad request");
inline const Error ErrActionExists = Error::New("button action already exists");
inline const Error ErrActionReserved = Error::New("button action is reserved");
inline const Error ErrActionNotFound = Error::New("button action not found");
inline const Error ErrActionInUse = Error::New("button action in use");

using Action = peripheral::Script;

// The action scripts' words.
inline const peripheral::ScriptFamily kActions{
    .tool = kTool,
    .list_call = "list_action",
    .add_call = "add_action",
    .delete_call = "delete_action",
    .reserved_name = kDisabled,
    .tool_reserved_flag = true,
    .list_failure = "failed to get actions: {}",
    .lookup_failure = "failed to get actions: {}",
    .exists_form = "{}, action {} already exists",
    .reserved_form = "{}, action {} is reserved",
    .not_found_form = "{}, action {} not found",
    .in_use_form = "{}: action {} is in use by interface {}",
    .delete_failure = "failed to delete action {}: {}",
    .add_call_failure = "failed to add QUBT action: {}, log: {}",
    .delete_call_failure = "failed to delete QUBT action: {}, log: {}",
    .err_exists = ErrActionExists,
    .err_reserved = ErrActionReserved,
    .err_not_found = ErrActionNotFound,
    .err_in_use = ErrActionInUse,
    .upload_area = "device/button",
    .private_prefix = "action-",
};

// One button as the tool prints it.
struct QUBTInterface {
  std::string Name;    // "name"
  std::string Action;  // "action"
};

struct Capability {
  std::vector<std::string> actionOptions{};  // the actions in the tool's order, then "disabled"
};

// The REST record. In requests an empty action asks for no change.
struct Info {
  std::string name{};
  std::string action{};
  Capability capabilities{};  // ignored in requests

  nlohmann::ordered_json ToJson() const;
  // A request; members matched by name in any case, one of the wrong type fails.
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Error: "failed to get interfaces: %v", or the action list's.
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  // Error: "failed to get interface %s: %v", or the action list's.
  [[nodiscard]] virtual Result<Info> GetInfoByName(std::string_view name) const = 0;
  // Binds the button to the requested action, also when it is bound to it already; an
  // action outside the options fails with ErrBadRequest ("button bad request: invalid
  // action %s for %s, valid action are %v") and runs nothing.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
  // The tool's actions, then "disabled". Error: "failed to get actions: %w".
  [[nodiscard]] virtual Result<std::vector<Action>> GetActions() const = 0;
  // peripheral::UploadScript with kActions.
  [[nodiscard]] virtual Status Upload(int fd, std::string_view name) const = 0;
  // peripheral::DeleteScript with kActions and the buttons' actions.
  [[nodiscard]] virtual Status DeleteActionByName(std::string_view name) const = 0;
};

}  // namespace orvel::edge::osi::button
