/*
 * Carries a port's data through its shapes: ReadJson fills a QUBTInterface from the tool's JSON,
 * buildInfo turns that into the REST record with its option lists, and Info::ToJson writes the
 * answer. Info::FromJson is the way in for requests and touches none of the tool's types. A list
 * the tool left out stays absent through all of these steps and becomes null only in ToJson, so it
 * never looks like an empty one.
 */
#include <fmt/format.h>

#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/serial/krt.h"

namespace orvel::edge::osi::serial {
namespace {

// The keys of the all-empty option map in buildInfo. Keep them equal to the keys of `resistors`
// there, so that a port with a fixed resistor still answers the same interface words.
const std::vector<std::string> kInterfaces = {"RS-232", "RS-485-2W", "RS-422", "RS-485-4W"};

// A list member of record `record`: absent or null stays absent.
template <class T>
std::function<Status(const nlohmann::json&)> List(std::string_view record, std::string_view key,
                                                  std::optional<std::vector<T>>& out) {
  // The reader holds `record` and `key` as views and `out` by reference, so all three must outlive
  // it. ReadJson passes literals and members of the caller's record, and uses the reader up within
  // one expression.
  return [record, key, &out](const nlohmann::json& m) -> Status {
    constexpr bool kText = std::is_same_v<T, std::string>;
    const ValueKind element = kText ? ValueKind::kText : ValueKind::kWholeNumber;
    auto wrong = [&](const nlohmann::json& v, ValueKind want) {
      return Fail(FieldReadError(JsonTypeName(v), fmt::format("{}.{}", record, key), want));
    };
    if (!m.is_array()) return wrong(m, kText ? ValueKind::kTextList : ValueKind::kWholeNumberList);
    std::vector<T> items;
    items.reserve(m.size());
    for (const nlohmann::json& e : m) {
      // A null element becomes the type's empty value instead of failing the read: [9600, null]
      // gives 9600 and 0, and a null among texts gives "".
      if (e.is_null()) {
        items.emplace_back();
      } else if constexpr (kText) {
        if (!e.is_string()) return wrong(e, element);
        items.push_back(e.get<std::string>());
      } else {
        // The parser holds a whole number above INT64_MAX as unsigned, and get<int64_t>() would
        // turn it negative: 9223372036854775808 is refused here. So is 9600.0, which JSON reads as
        // a floating-point number.
        if (!e.is_number_integer() ||
            (e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
          return wrong(e, element);
        }
        items.push_back(e.get<int64_t>());
      }
    }
    // Assigned only after the last element has passed, so a refused list leaves `out` as it was.
    out = std::move(items);
    return {};
  };
}

template <class T>
nlohmann::ordered_json OrNull(const std::optional<std::vector<T>>& list) {
  return list ? nlohmann::ordered_json(*list) : nlohmann::ordered_json();
}

}  // namespace

// The type of each list member picks what List accepts: whole numbers for the baud rates, texts
// for the rest, so data bits must come as "8" and not as 8.
Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  constexpr std::string_view kRecord = "QUBTInterface";
  return JsonRecord(v, std::string(kRecord))
      .Field("name", out.Name)
      .Field("device", out.Device)
      .Field("interface", out.Interface)
      .Field("ioState", out.IOState)
      .Field("pullUpDownResistor", out.PullUpDownResistor)
      .Field("terminator", out.Terminator)
      .Field("supportedInterfaces", List(kRecord, "supportedInterfaces", out.SupportedInterfaces))
      .Field("supportedBaudrates", List(kRecord, "supportedBaudrates", out.SupportedBaudrates))
      .Field("supportedDataBits", List(kRecord, "supportedDataBits", out.SupportedDataBits))
      .Field("supportedStopBits", List(kRecord, "supportedStopBits", out.SupportedStopBits))
      .Field("supportedParities", List(kRecord, "supportedParities", out.SupportedParities))
      .Field("supportedFlowControls", List(kRecord, "supportedFlowControls", out.SupportedFlowControls))
      .Field("pullUpDownResistorConfigurable", out.PullUpDownResistorConfigurable)
      .Field("terminatorConfigurable", out.TerminatorConfigurable)
      .Finish();
}

Info buildInfo(const QUBTInterface& item) {
  // Resistors exist on the RS-485 wirings only.
  const InterfaceOptions resistors = {{"RS-232", {}},
                                      {"RS-485-2W", {"enabled", "disabled"}},
                                      {"RS-422", {}},
                                      {"RS-485-4W", {"enabled", "disabled"}}};
  // Unlike an empty map, `none` keeps the four interface words, each with an empty list: the
  // resistor is known but offers no choice.
  InterfaceOptions none;
  for (const std::string& i : kInterfaces) none[i] = {};
  Info info{.name = item.Name,
            .device = item.Device,
            .interface = item.Interface,
            .pullUpDownResistor = item.PullUpDownResistor,
            .terminator = item.Terminator,
            .supportedBaudrates = item.SupportedBaudrates,
            .supportedStopBits = item.SupportedStopBits,
            .supportedDataBits = item.SupportedDataBits,
            .supportedParities = item.SupportedParities,
            .supportedFlowControls = item.SupportedFlowControls,
            .capabilities = {.interfaceOptions = item.SupportedInterfaces,
                             .pullUpDownResistorOptions = resistors,
                             .terminatorOptions = resistors}};
  // Only the exact word "no" takes the options away; an empty or any other text leaves them in
  // place.
  if (item.TerminatorConfigurable == "no") info.capabilities.terminatorOptions = none;
  if (item.PullUpDownResistorConfigurable == "no") info.capabilities.pullUpDownResistorOptions = none;
  // Must stay after the two checks above: run earlier, they would put the keys of `none` back into
  // the maps cleared here. Other states, "N/A" among them, leave the options alone.
  if (item.IOState == "disabled") {
    // An empty list, not an absent one, so that the answer shows [] and not null.
    info.capabilities.interfaceOptions = std::vector<std::string>{};
    info.capabilities.pullUpDownResistorOptions.clear();
    info.capabilities.terminatorOptions.clear();
  }
  return info;
}

// Each inner brace pair starts with a text, which is what makes the JSON library build objects
// here and not arrays; ordered_json keeps the members in the order written.
nlohmann::ordered_json Info::ToJson() const {
  return {{"name", name},
          {"device", device},
          {"interface", interface},
          {"pullUpDownResistor", pullUpDownResistor},
          {"terminator", terminator},
          {"supportedBaudrates", OrNull(supportedBaudrates)},
          {"supportedStopBits", OrNull(supportedStopBits)},
          {"supportedDataBits", OrNull(supportedDataBits)},
          {"supportedParities", OrNull(supportedParities)},
          {"supportedFlowControls", OrNull(supportedFlowControls)},
          {"capabilities",
           {{"interfaceOptions", OrNull(capabilities.interfaceOptions)},
            {"pullUpDownResistorOptions", peripheral::ModeOptionsJson(capabilities.pullUpDownResistorOptions)},
            {"terminatorOptions", peripheral::ModeOptionsJson(capabilities.terminatorOptions)}}}};
}

// Reads the five text members only; the lists stay absent and the capabilities empty. The fields
// are written straight into `info`, so a failed Finish must drop the half-filled record.
Result<Info> Info::FromJson(const nlohmann::json& v) {
  Info info;
  auto st = JsonRecord(v, "Info")
                .Field("name", info.name)
                .Field("device", info.device)
                .Field("interface", info.interface)
                .Field("pullUpDownResistor", info.pullUpDownResistor)
                .Field("terminator", info.terminator)
                .Finish();
  if (!st) return Fail(st.error());
  return info;
}

}  // namespace orvel::edge::osi::serial
