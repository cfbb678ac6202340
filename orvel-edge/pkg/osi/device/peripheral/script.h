// The scripts that the interface manager keeps and runs for two kinds: the actions a
// button runs, and the hooks a digital input runs. Both are listed, uploaded and deleted
// the same way, with the words of a `ScriptFamily`:
//
//   auto list = peripheral::ListScripts(kActions);           // the tool's, then "disabled"
//   Status up = peripheral::UploadScript(kActions, fd, "door");
//   Status del = peripheral::DeleteScript(kActions, "door", items_in_use);
//
// An upload is copied into a fresh private directory below the daemon's temporary root
// (edgef::MakeWorkDir, which refuses a root that is no longer the daemon's own), made
// executable, handed to the tool, which keeps its own copy, and removed with its
// directory whatever the outcome: the tool later runs the script as root, so no other
// user may ever reach the file.
//
// Script names reach the tool as single arguments and must pass
// validation::ValidateArgName (else validation::ErrInvalidName, nothing run).
// Functions hold no state; any thread may call them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::peripheral {

// The words that differ between the two kinds. Message forms are {fmt} forms.
struct ScriptFamily {
  std::string_view tool;           // "button"
  std::string_view list_call;      // "list_action"
  std::string_view add_call;       // "add_action"
  std::string_view delete_call;    // "delete_action"
  std::string_view reserved_name;  // "disabled": listed last, never uploaded or deleted
  bool tool_reserved_flag;         // whether the tool's records say which are reserved
  std::string_view list_failure;        // "failed to get actions: {}" (the list's own read)
  std::string_view lookup_failure;      // "failed to get actions: {}" (inside upload and delete)
  std::string_view exists_form;         // "{}, action {} already exists"
  std::string_view reserved_form;       // "{}, action {} is reserved"
  std::string_view not_found_form;      // "{}, action {} not found"
  std::string_view in_use_form;         // "{}: action {} is in use by interface {}"
  std::string_view delete_failure;      // "failed to delete action {}: {}"
  std::string_view add_call_failure;    // "failed to add QUBT action: {}, log: {}"
  std::string_view delete_call_failure;  // "failed to delete QUBT action: {}, log: {}"
  const Error& err_exists;     // "button action already exists"
  const Error& err_reserved;   // "button action is reserved"
  const Error& err_not_found;  // "button action not found"
  const Error& err_in_use;     // "button action in use"
  std::string_view upload_area;     // "device/button", below the temporary root
  std::string_view private_prefix;  // "action-"
};

// One script as the tool lists it.
struct QUBTScript {
  std::string Name;       // "name"
  bool Reserved = false;  // "reserved" (the button actions' only)
  std::string Path;       // "path", not used
};

// One script as the REST resources list it.
struct Script {
  std::string name{};
  bool reserved = false;

  nlohmann::ordered_json ToJson() const { return {{"name", name}, {"reserved", reserved}}; }
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTScript& out);

// The tool's list call (`<tool> <list_call> --json`), as it prints it.
[[nodiscard]] Result<std::vector<QUBTScript>> FetchQUBTScripts(const ScriptFamily& f);
// `<tool> <add_call> <name> <path>`; failure: add_call_failure.
[[nodiscard]] Status AddQUBTScript(const ScriptFamily& f, std::string_view name, std::string_view path);
// `<tool> <delete_call> <name>`; failure: delete_call_failure.
[[nodiscard]] Status DeleteQUBTScript(const ScriptFamily& f, std::string_view name);

// The tool's scripts in its order (reserved as the tool says, when it says), then the
// reserved name, reserved. Failure: list_failure around the list call's error.
[[nodiscard]] Result<std::vector<Script>> ListScripts(const ScriptFamily& f);

// Hands the upload open on `fd` (from its current offset) to the tool as the script
// `name`. A listed name, the reserved one included, fails with exists_form; the file
// system's errors are returned as they are; else the add call's outcome.
[[nodiscard]] Status UploadScript(const ScriptFamily& f, int fd, std::string_view name);

// Each item's name and the script it uses, in the tool's order.
using ItemScripts = std::function<Result<std::vector<std::pair<std::string, std::string>>>()>;

// Deletes the script `name`: the first listed entry of that name decides (reserved:
// reserved_form; none: not_found_form); then a script that an item uses fails with
// in_use_form (the first such item); else the delete call, its failure wrapped in
// delete_failure. A failing item read gives "failed to get interfaces: %w".
[[nodiscard]] Status DeleteScript(const ScriptFamily& f, std::string_view name, const ItemScripts& items);

// The script file's name: "<name>-orvel-edge-<local time as YYYYMMDDTHHMMSS>Z.sh".
std::string ScriptFileName(std::string_view name, std::chrono::system_clock::time_point now);

}  // namespace orvel::edge::osi::peripheral
