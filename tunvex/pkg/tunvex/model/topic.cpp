/*
 * Builds topic names from a profile and takes incoming ones apart again by position. Both
 * directions rely on one layout: state topics have six levels with the token fifth, session topics
 * have seven with the session sixth and the kind last. A change to either format string must
 * therefore be matched in the level counts and indexes of the readers below.
 */
#include "tunvex/pkg/tunvex/model/topic.h"

#include <array>

#include <fmt/format.h>

namespace orvel::tunvex::model {
namespace {

// The first `N` levels of `topic` and the number of levels in all; a topic of any
// length is read once without keeping more than `N` pieces.
template <size_t N>
struct Levels {
  // Views into the topic given to Split, valid only as long as its text; the parsers copy what
  // they return into strings.
  std::array<std::string_view, N> first{};
  size_t count = 0;
};

// Empty levels count too: "a//b" gives 3, "a/" gives 2 and an empty topic gives 1.
template <size_t N>
Levels<N> Split(std::string_view topic) {
  Levels<N> out;
  while (true) {
    const size_t slash = topic.find('/');
    if (out.count < N) out.first[out.count] = topic.substr(0, slash);
    // Counting goes on past `N`, so an eight-level topic gives 8 and fails the `count == 7` tests.
    ++out.count;
    if (slash == std::string_view::npos) break;
    topic.remove_prefix(slash + 1);
  }
  return out;
}

// With group g, device d and token t, NSTATE gives "vxtV1.0/g/NTUNNEL/d/t/NSTATE": the token is at
// index 4.
std::string StateTopic(const CommonProfile& p, std::string_view kind) {
  return fmt::format("vxtV1.0/{}/NTUNNEL/{}/{}/{}", p.group, p.device, p.token, kind);
}

std::string SessionTopic(const CommonProfile& p, std::string_view session, std::string_view kind) {
  return fmt::format("vxtV1.0/{}/NTUNNEL/{}/{}/{}/{}", p.group, p.device, p.token, session, kind);
}

}  // namespace

std::string NStateTopic(const CommonProfile& p) { return StateTopic(p, "NSTATE"); }
std::string CStateTopic(const CommonProfile& p) { return StateTopic(p, "CSTATE"); }
std::string C2DTopic(const CommonProfile& p, std::string_view session) { return SessionTopic(p, session, "C2D"); }
std::string D2CTopic(const CommonProfile& p, std::string_view session) { return SessionTopic(p, session, "D2C"); }
std::string CExitTopic(const CommonProfile& p, std::string_view session) { return SessionTopic(p, session, "CEXIT"); }
std::string NExitTopic(const CommonProfile& p, std::string_view session) { return SessionTopic(p, session, "NEXIT"); }

DeviceSideTopic ParseDeviceSideTopic(std::string_view topic) {
  const auto l = Split<7>(topic);
  using Kind = DeviceSideTopic::Kind;
  if (l.count == 6 && l.first[5] == "CSTATE") return {.kind = Kind::kClientState, .token = std::string(l.first[4])};
  if (l.count == 7 && l.first[6] == "C2D") return {.kind = Kind::kData, .session = std::string(l.first[5])};
  if (l.count == 7 && l.first[6] == "CEXIT") return {.kind = Kind::kExit, .session = std::string(l.first[5])};
  return {};
}

ClientSideTopic ParseClientSideTopic(std::string_view topic) {
  const auto l = Split<7>(topic);
  using Kind = ClientSideTopic::Kind;
  // Without this check a shorter topic would have an empty seventh level and pass as data.
  if (l.count < 7) return {};
  return {.kind = l.first[6] == "NEXIT" ? Kind::kExit : Kind::kData, .session = std::string(l.first[5])};
}

bool IsDataTopic(std::string_view topic) {
  const auto l = Split<7>(topic);
  return l.count == 7 && (l.first[6] == "C2D" || l.first[6] == "D2C");
}

bool IsExitTopic(std::string_view topic) {
  const auto l = Split<7>(topic);
  return l.count == 7 && (l.first[6] == "CEXIT" || l.first[6] == "NEXIT");
}

}  // namespace orvel::tunvex::model
