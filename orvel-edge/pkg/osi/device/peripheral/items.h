// The reads that every peripheral kind's KRT3Provider shares: all items, or one item,
// fetched from the tool and made into REST records, and an item's I/O state. A kind
// hands in its own tool calls (fetchQUBTInterfaces, fetchQUBTInterface) and its record
// builder (buildInfo):
//
//   Result<std::vector<Info>> KRT3Provider::GetInfos() const {
//     return peripheral::ReadInfos(fetchQUBTInterfaces, buildInfo);
//   }
//   Result<Info> KRT3Provider::GetInfoByName(std::string_view name) const {
//     return peripheral::ReadInfo(fetchQUBTInterface, name, buildInfo);
//   }
//
// A kind whose records need one more read (the button actions, the DIO hooks, the
// system disk) passes it as `load`: it runs after the items were fetched, once, and
// for a list only when there is an item; its failure fails the read as it is, and
// buildInfo gets its value with each item:
//
//   return peripheral::ReadInfos(fetchQUBTInterfaces, [this] { return GetActions(); }, buildInfo);
//
// Function templates without state; safe from any thread.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/peripheral/iostate.h"

namespace orvel::edge::osi::peripheral {

// The tool record that a kind's fetch returns (one item, or a list of them), the value
// of a load, and the REST record built from the two.
template <class Fetch>
using ListedItem = typename std::invoke_result_t<Fetch&>::value_type::value_type;
template <class FetchOne>
using NamedItem = typename std::invoke_result_t<FetchOne&, std::string_view>::value_type;
template <class Load>
using Loaded = typename std::invoke_result_t<Load&>::value_type;
template <class Build, class Item, class Load>
using BuiltWith = std::invoke_result_t<Build&, const Item&, const Loaded<Load>&>;

// Every item, in the tool's order. Failure: "failed to get interfaces: %v"; with no
// item the list is empty and `load` is not run.
template <class Fetch, class Load, class Build>
[[nodiscard]] auto ReadInfos(Fetch fetch, Load load, Build build)
    -> Result<std::vector<BuiltWith<Build, ListedItem<Fetch>, Load>>> {
  auto items = fetch();
  if (!items) return Fail(Wrap(items.error(), "failed to get interfaces: {}", items.error()));
  std::vector<BuiltWith<Build, ListedItem<Fetch>, Load>> out;
  if (items->empty()) return out;
  auto loaded = load();
  if (!loaded) return Fail(loaded.error());
  out.reserve(items->size());
  for (const auto& item : *items) out.push_back(build(item, *loaded));
  return out;
}

// One item by name. Failure: "failed to get interface %s: %v".
template <class FetchOne, class Load, class Build>
[[nodiscard]] auto ReadInfo(FetchOne fetch, std::string_view name, Load load, Build build)
    -> Result<BuiltWith<Build, NamedItem<FetchOne>, Load>> {
  auto item = fetch(name);
  if (!item) return Fail(Wrap(item.error(), "failed to get interface {}: {}", name, item.error()));
  auto loaded = load();
  if (!loaded) return Fail(loaded.error());
  return build(*item, *loaded);
}

// The same for kinds whose records come from the tool record alone.
inline Result<std::monostate> NothingToLoad() { return std::monostate{}; }

template <class Fetch, class Build>
[[nodiscard]] auto ReadInfos(Fetch fetch, Build build) {
  return ReadInfos(fetch, NothingToLoad, [&build](const auto& item, std::monostate) { return build(item); });
}

template <class FetchOne, class Build>
[[nodiscard]] auto ReadInfo(FetchOne fetch, std::string_view name, Build build) {
  return ReadInfo(fetch, name, NothingToLoad, [&build](const auto& item, std::monostate) { return build(item); });
}

// The I/O state of one item, from its tool record's "ioState" (IOStateOf). Failure:
// "failed to get interface %s: %v".
template <class FetchOne>
[[nodiscard]] Result<IOState> ReadIOState(FetchOne fetch, std::string_view name) {
  return ReadInfo(fetch, name, [](const auto& item) { return IOStateOf(item.IOState); });
}

}  // namespace orvel::edge::osi::peripheral
