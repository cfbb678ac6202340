/*
 * Joins two tool queries, the buttons and the action scripts, into REST records and applies
 * changes to a button's binding. The reads hand the fetch functions, the action list and buildInfo
 * to the shared peripheral helpers. A change starts with such a read and takes the current action
 * and the options from it. Listing, uploading and deleting scripts go to the shared script helpers
 * with kActions.
 */
#include "orvel-edge/pkg/osi/device/button/krt.h"

#include "orvel-edge/pkg/osi/device/peripheral/items.h"
#include "orvel-edge/pkg/osi/device/peripheral/setter.h"

namespace orvel::edge::osi::button {

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  return peripheral::ReadInfos(fetchQUBTInterfaces, [this] { return GetActions(); }, buildInfo);
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
  return peripheral::ReadInfo(fetchQUBTInterface, name, [this] { return GetActions(); }, buildInfo);
}

Status KRT3Provider::SetInfo(const Info& info) const {
  // The options to check against come from this reading, so a failed button or action query ends
  // the call before anything is applied.
  auto cur = GetInfoByName(info.name);
  if (!cur) return Fail(cur.error());
  // Set even when it is the current action: this setter does not compare.
  return peripheral::ApplySettings(ErrBadRequest, kTool, info.name,
                                   {{.what = "action",
                                     .plural = "action",
                                     .setter = "set_action",
                                     .requested = info.action,
                                     .current = cur->action,
                                     .options = cur->capabilities.actionOptions,
                                     .compares = false}});
}

Result<std::vector<Action>> KRT3Provider::GetActions() const { return peripheral::ListScripts(kActions); }

Status KRT3Provider::Upload(int fd, std::string_view name) const {
  return peripheral::UploadScript(kActions, fd, name);
}

Status KRT3Provider::DeleteActionByName(std::string_view name) const {
  return peripheral::DeleteScript(kActions, name, []() -> Result<std::vector<std::pair<std::string, std::string>>> {
    // A failed fetch must come back as an error: an empty list would read as no button using the
    // action.
    auto items = fetchQUBTInterfaces();
    if (!items) return Fail(items.error());
    std::vector<std::pair<std::string, std::string>> uses;
    for (QUBTInterface& item : *items) uses.emplace_back(std::move(item.Name), std::move(item.Action));
    return uses;
  });
}

}  // namespace orvel::edge::osi::button
