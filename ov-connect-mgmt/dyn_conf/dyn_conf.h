// The `dyn_conf` commands: change the connection manager's in-memory configuration one
// key (`modify`) or one profile (`profile`) at a time, show it (`list`, printed by the
// library itself, JSON with -J) and write it to storage (`save`). Names, keys and values
// go to the library as typed; their meaning is the connection manager's. Each returns
// the program's exit status; the library error lines of modify, profile and save go to
// standard error, the only ones of the program that do.
//
//   return dyn_conf::Modify("OrvelConnectionManager", "WAN", "failover.interface.priority", "LAN1");
//
// Single-threaded, like the program.
#pragma once

#include <string>

namespace orvel::ocm::dyn_conf {

int Modify(const std::string& conf, const std::string& group, const std::string& key, const std::string& value);
// `action` is passed on unchecked ("add" or "del" for the library); `prof_id` the bare id.
int Profile(const std::string& iface, const std::string& action, const std::string& prof_id);
// Always 0: what is printed, also on failure, is the library's.
int List(const std::string& conf, bool json);
int Save();

}  // namespace orvel::ocm::dyn_conf
