/*
 * Holds the daemon's boot table and the action that runs it. The table is a list of phases, each a
 * named list of slots, and a slot pairs a service's name with the factory that makes it. Building
 * the table constructs no service: the factories are only stored, then handed with the table to
 * the bootstrap object that RunDaemon creates. RunDaemon stays inside the boot call and returns
 * once that call does.
 */
#include <utility>
#include <vector>

#include "orvel-edge/cmd/orvel-edge/commands.h"
#include "orvel-edge/cmd/orvel-edge/logo.h"
#include "orvel-edge/cmd/orvel-edge/pending_service.h"
#include "orvel-edge/cmd/orvel-edge/version.h"
#include "orvel-edge/internal/api/apiServer/service.h"
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/internal/api/device/button/service.h"
#include "orvel-edge/internal/api/device/buzzer/service.h"
#include "orvel-edge/internal/api/device/can/service.h"
#include "orvel-edge/internal/api/device/dio/service.h"
#include "orvel-edge/internal/api/device/disk/service.h"
#include "orvel-edge/internal/api/device/gps/service.h"
#include "orvel-edge/internal/api/device/info/cpu/service.h"
#include "orvel-edge/internal/api/device/info/deviceinfo/service.h"
#include "orvel-edge/internal/api/device/info/hostname/service.h"
#include "orvel-edge/internal/api/device/info/imageinfo/service.h"
#include "orvel-edge/internal/api/device/info/memory/service.h"
#include "orvel-edge/internal/api/device/info/service.h"
#include "orvel-edge/internal/api/device/network/cellular/service.h"
#include "orvel-edge/internal/api/device/network/ethernet/service.h"
#include "orvel-edge/internal/api/device/network/route/service.h"
#include "orvel-edge/internal/api/device/network/service.h"
#include "orvel-edge/internal/api/device/network/wifi/service.h"
#include "orvel-edge/internal/api/device/partition/service.h"
#include "orvel-edge/internal/api/device/serial/service.h"
#include "orvel-edge/internal/api/device/time/service.h"
#include "orvel-edge/internal/api/security/general/service.h"
#include "orvel-edge/internal/api/security/key/service.h"
#include "orvel-edge/internal/api/system/task/service.h"
#include "orvel-edge/internal/bootstrap/bootstrap.h"
#include "orvel-edge/pkg/core/database/database.h"
#include "orvel-edge/pkg/core/server/server.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/logging/audit/service.h"

namespace orvel::edge::cmd {
namespace {

const edgef::Logger kLog("sysman");

// Stores the factory without calling it, so the order of the table alone has no side effect until
// the bootstrap walks it.
bootstrap::Metadata Slot(std::string name, core::ServiceNewFunc new_func) {
  return {.name = std::move(name), .new_func = std::move(new_func)};
}

// Sets the name and services only; whatever else a Phase holds keeps its default.
bootstrap::Phase MakePhase(std::string name, std::vector<bootstrap::Metadata> slots) {
  bootstrap::Phase p;
  p.name = std::move(name);
  p.services = std::move(slots);
  return p;
}

// The fixed boot table: phases and slots in start order; the stop runs in reverse.
// Slot names are the keys of GetSvc.
std::vector<bootstrap::Phase> Phases() {
  std::vector<bootstrap::Phase> phases;
  // Audit has a phase of its own at the front: it starts before every other slot and, as the stop
  // runs in reverse, stops last.
  phases.push_back(MakePhase("init", {Slot("audit", audit::New)}));
  phases.push_back(
      MakePhase("base", {Slot("internalServer", core::server::New), Slot("core-db", core::database::New)}));
  // "network" names both the phase and its first slot; the two don't clash, since only slot names
  // serve as lookup keys.
  phases.push_back(MakePhase("network", {Slot("network", api::network::New),
                                         Slot("ethernet", api::network::ethernet::New),
                                         Slot("wifi", api::network::wifi::New),
                                         Slot("cellular", api::network::cellular::New),
                                         Slot("route", api::network::route::New)}));
  phases.push_back(MakePhase("information", {Slot("information", api::info::New), Slot("cpu", api::cpu::New),
                                             Slot("memory", api::memory::New), Slot("hostname", api::hostname::New),
                                             Slot("deviceinfo", api::deviceinfo::New),
                                             Slot("imageinfo", api::imageinfo::New)}));
  phases.push_back(MakePhase("device", {Slot("serial", api::serial::New), Slot("can", api::can::New),
                                        Slot("disk", api::disk::New), Slot("partition", api::partition::New),
                                        Slot("dio", api::dio::New),
                                        Slot("button", api::button::New), Slot("buzzer", api::buzzer::New),
                                        Slot("time", api::time::New), Slot("gps", api::gps::New)}));
  // Nine of these ten slots share NewPending, and only "task" has a service of its own. Sharing is
  // fine because each call of the factory makes a separate object. The names still hold their
  // places in the start order.
  phases.push_back(MakePhase("system_maintenance",
                             {Slot("general", NewPending), Slot("backup", NewPending), Slot("snapshot", NewPending),
                              Slot("failback", NewPending), Slot("reset", NewPending), Slot("online", NewPending),
                              Slot("offline", NewPending), Slot("service", NewPending), Slot("task", api::task::New),
                              Slot("image", NewPending)}));
  // Named "security-general" because "general" is already a slot in the phase before, and slot
  // names must differ to work as keys.
  phases.push_back(MakePhase("security", {Slot("key", api::security::key::New),
                                          Slot("security-general", api::security::general::New)}));
  // Last in the table, so apiServer starts after all the services above and is the first to stop.
  phases.push_back(MakePhase("supports", {Slot("auth", api::auth::New), Slot("apiServer", api::apiserver::New)}));
  return phases;
}

}  // namespace

// Execute runs this after ApplyLogFile has chosen the log output, and leaves SIGINT and SIGTERM
// blocked because the command is in the tree's `daemons` set.
Status RunDaemon() {
  bootstrap::BootstrapImpl b;
  // The logo gets the bare package version, without the source revision that VersionText adds.
  b.SetLogo("TQX", Logo(kPackageVersion));
  (void)b.Boot(Phases());
  kLog.Info("bye bye");
  return {};
}

}  // namespace orvel::edge::cmd
