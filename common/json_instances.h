// The JSON types every part of the system uses, compiled once. Without this, each object
// file generates its own copy of every member of nlohmann::json that it calls, and of the
// containers and parser beneath it: in an unoptimised build they are most of an object's
// code and half its compile time. The precompiled header declares them here as instantiated
// elsewhere (json_instances.cpp, in the library that makes that header); an optimised build
// still inlines what it wants from the definitions it sees.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The instances, each preceded by `kind`: "extern" declares them, nothing defines them.
// Both JSON types are here: json, and ordered_json, which keeps its members in the order
// they came; `Json` names the type and `Map` the object container its template is given.
// A mutable iterator (iter_impl<Json>) cannot be instantiated whole: its converting
// constructor compiles only for the const one.
#define ORVEL_JSON_TYPE_INSTANCES(kind, Json, Map)                                         \
  kind template class nlohmann::basic_json<Map>;                                           \
  kind template class std::vector<Json>;                                                   \
  kind template class nlohmann::detail::iter_impl<const Json>;                             \
  kind template class nlohmann::detail::serializer<Json>;                                  \
  kind template class nlohmann::detail::json_sax_dom_parser<Json>;                         \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<Json>;                \
  kind template class nlohmann::detail::lexer<                                             \
      Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;        \
  kind template class nlohmann::detail::parser<                                            \
      Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;        \
  kind template class nlohmann::detail::lexer<                                             \
      Json, nlohmann::detail::iterator_input_adapter<const char*>>;                        \
  kind template class nlohmann::detail::parser<                                            \
      Json, nlohmann::detail::iterator_input_adapter<const char*>>;

#define ORVEL_JSON_INSTANCES(kind)                                                         \
  ORVEL_JSON_TYPE_INSTANCES(kind, nlohmann::json, std::map)                                \
  ORVEL_JSON_TYPE_INSTANCES(kind, nlohmann::ordered_json, nlohmann::ordered_map)           \
  kind template class std::map<std::string, nlohmann::json, std::less<>>;                  \
  kind template class nlohmann::ordered_map<std::string, nlohmann::ordered_json>;          \
  kind template class std::vector<std::string>;

ORVEL_JSON_INSTANCES(extern)
