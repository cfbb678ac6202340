/*
 * Turns one zrb_modem_info record into aligned text lines or members of a JSON document. The
 * caller presets the record, lets the library fill it and hands it to print_modem_info, which
 * copies it into a Modem and passes that to PrintText or AddJson. Both take their words from
 * StateWord and SignalWord but treat what is unknown differently: text shows the numeric code or
 * leaves a block out, while JSON keeps the key and writes "Error" or "NA".
 */
#include "ov-connect-mgmt/modem/modem_info.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ov-connect-mgmt/util/output.h"
#include "ov-connect-mgmt/util/report_text.h"

namespace orvel::ocm::modem {
namespace {

using util::Coloured;
using util::kGreen;
using util::kRed;
using util::kYellow;
using nlohmann::json;

// The marker preset_modem_record writes; a radio group counts as unknown while its first value
// still equals it.
constexpr int32_t kNotAvailable = ZRB_RADIO_NOT_AVAILABLE;
// Lies outside the codes SignalWord knows, so callers that want "NA" have to test for it
// themselves.
constexpr uint32_t kSignalNotAvailable = 255;
// Compared byte for byte with the reported rat, so "5g(nsa)" is treated as a non-5G technology.
constexpr std::string_view kNsa = "5G(NSA)";
constexpr std::string_view kSa = "5G";

// Both views point at string literals, so a Word may be copied and returned freely. An empty
// colour means the word is shown plain.
struct Word {
  std::string_view word;
  std::string_view colour;
};

// Negative codes and 10 to 98 give nullopt, which leaves the fallback to the caller: 42 becomes
// "Error" in JSON and "error 42" in text.
std::optional<Word> StateWord(int32_t code) {
  switch (code) {
    case 0: return Word{"Not Ready", ""};
    case 1: return Word{"Initializing", ""};
    case 2: return Word{"SIM PIN Locked", kRed};
    case 3: return Word{"SIM PUK Locked", kRed};
    case 4: return Word{"Radio Power Off", kYellow};
    case 5: return Word{"Radio Power On", kYellow};
    case 6: return Word{"Searching Base Station", kYellow};
    case 7: return Word{"Attached to Base Station", kYellow};
    case 8: return Word{"Connecting", kYellow};
    case 9: return Word{"Connected", kGreen};
    case 99: return Word{"No SIM", kRed};
    default: return std::nullopt;
  }
}

std::optional<Word> SignalWord(uint32_t code) {
  switch (code) {
    case 0: return Word{"None/Very Poor", kRed};
    case 1: return Word{"Poor", kYellow};
    case 2: return Word{"Fair", kYellow};
    case 3: return Word{"Good", kGreen};
    case 4: return Word{"Excellent", kGreen};
    default: return std::nullopt;
  }
}

// Has no case for 255, which therefore reads "Error" here although the text form shows "NA".
std::string SignalJson(uint32_t code) {
  std::optional<Word> w = SignalWord(code);
  return std::string(w ? w->word : "Error");
}

// The fixed-width fields copied out, so that no reference into the packed record is
// ever bound.
struct Modem {
  // The initialisers follow the declaration order of the members, which is the order C++ runs them
  // in; a new field belongs at the same place in both.
  explicit Modem(const zrb_modem_info& r)
      : cell_id(util::c_str_to_string(r.cellId)),
        imei(util::c_str_to_string(r.imei)),
        rat(util::c_str_to_string(r.rat)),
        operator_name(util::c_str_to_string(r.operatorName)),
        iccid(util::c_str_to_string(r.iccid)),
        imsi(util::c_str_to_string(r.imsi)),
        apn(util::c_str_to_string(r.apn)),
        tac(util::c_str_to_string(r.tac)),
        modem_name(util::c_str_to_string(r.modemName)),
        modem_version(util::c_str_to_string(r.modemVersion)),
        unlock_retries(r.unlockRetries),
        signal(r.signalStrength),
        lte_signal(r.lteSignalStrength),
        nr_signal(r.nrSignalStrength),
        sim_slot(r.simSlot),
        state(r.modemState),
        umts_rssi(r.umtsRssi),
        umts_ecio(r.umtsEcIo),
        lte_rsrp(r.lteRsrp),
        lte_sinr(r.lteSinr),
        lte_rssi(r.lteRssi),
        lte_rsrq(r.lteRsrq),
        nr_rsrp(r.nrRsrp),
        nr_sinr(r.nrSinr),
        nr_rssi(r.nrRssi),
        nr_rsrq(r.nrRsrq) {}

  std::string cell_id, imei, rat, operator_name, iccid, imsi, apn, tac, modem_name, modem_version;
  int32_t unlock_retries;
  // Unsigned, so a slot with all bits set is shown as 4294967295 and not as -1.
  uint32_t signal, lte_signal, nr_signal, sim_slot;
  int32_t state;
  int32_t umts_rssi, umts_ecio, lte_rsrp, lte_sinr, lte_rssi, lte_rsrq, nr_rsrp, nr_sinr, nr_rssi, nr_rsrq;
};

// Writes 10 members, or 26 with advance. The set of keys depends on advance alone, not on the
// technology or on which values are known.
void AddJson(const Modem& m, bool advance, json& doc) {
  std::optional<Word> state = StateWord(m.state);
  doc["modemState"] = std::string(state ? state->word : "Error");
  doc["signalStrength"] = SignalJson(m.signal);
  if (m.rat == kNsa) {
    doc["lteSignalStrengthForNsa"] = SignalJson(m.lte_signal);
    // The 255 test has to come before SignalJson, which would turn it into "Error".
    doc["nrSignalStrengthForNsa"] = m.nr_signal == kSignalNotAvailable ? std::string("NA") : SignalJson(m.nr_signal);
  } else {
    doc["lteSignalStrengthForNsa"] = "NA";
    doc["nrSignalStrengthForNsa"] = "NA";
  }
  doc["rat"] = m.rat;
  doc["operatorName"] = m.operator_name;
  doc["unlockRetries"] = m.unlock_retries;
  doc["simSlot"] = m.sim_slot;
  doc["imsi"] = m.imsi;
  doc["apn"] = m.apn;
  if (!advance) return;
  doc["iccid"] = m.iccid;
  doc["cellId"] = m.cell_id;
  doc["tac"] = m.tac;
  // Only the first value of a group says whether the modem knows the group; the others
  // are written as they are, the marker value included.
  auto group = [&doc](bool known, std::initializer_list<std::pair<const char*, int32_t>> values) {
    // Radio values are stored as strings, so a key keeps one type whether known or not: -95
    // becomes "-95", an unknown group "NA".
    for (const auto& [key, value] : values) doc[key] = known ? std::to_string(value) : std::string("NA");
  };
  // With umtsRssi at -71 and umtsEcIo still at the marker, the members read "-71" and "-32768".
  group(m.umts_rssi != kNotAvailable, {{"umtsRssi", m.umts_rssi}, {"umtsEcIo", m.umts_ecio}});
  group(m.lte_rsrp != kNotAvailable,
        {{"lteRsrp", m.lte_rsrp}, {"lteSinr", m.lte_sinr}, {"lteRssi", m.lte_rssi}, {"lteRsrq", m.lte_rsrq}});
  group(m.nr_rsrp != kNotAvailable,
        {{"nrRsrp", m.nr_rsrp}, {"nrSinr", m.nr_sinr}, {"nrRssi", m.nr_rssi}, {"nrRsrq", m.nr_rsrq}});
  doc["modemVersion"] = m.modem_version;
  doc["modemName"] = m.modem_name;
  doc["imei"] = m.imei;
}

// The value may view a temporary such as a std::to_string result, since it is copied into the line
// before the call ends.
void Labelled(std::string_view label, std::string_view value, std::string_view unit = "") {
  std::string line(label);
  line += value;
  line += unit;
  util::Line(line);
}

void NrLines(const Modem& m) {
  Labelled("NR RSRP\t\t\t: ", std::to_string(m.nr_rsrp), " dBm");
  Labelled("NR SINR\t\t\t: ", std::to_string(m.nr_sinr), " db");
  Labelled("NR RSSI\t\t\t: ", std::to_string(m.nr_rssi), " dBm");
  Labelled("NR RSRQ\t\t\t: ", std::to_string(m.nr_rsrq), " db");
}

void PrintText(const Modem& m, bool advance) {
  util::Line(util::kSeparator);
  if (std::optional<Word> state = StateWord(m.state)) {
    Labelled("Modem State\t\t: ", Coloured(state->colour, state->word));
  } else {
    Labelled("Modem State\t\t: error ", std::to_string(m.state));
  }
  util::Line(util::kSeparator);
  Labelled("Radio Access Tech\t: ", m.rat);
  // The extra tab stands in for the missing prefix. With tab stops of 8, "Signal Strength" ends at
  // column 15 and two tabs reach 24; " 4G Signal Strength" ends at 19 and one tab reaches 24.
  print_signal_line("", "\t", m.signal);
  if (m.rat == kNsa) {
    print_signal_line(" 4G ", "", m.lte_signal);
    print_signal_line(" 5G ", "", m.nr_signal);
  }
  Labelled("Operator Name\t\t: ", m.operator_name);
  Labelled("Unlock Retries\t\t: SIM PIN(", std::to_string(m.unlock_retries), ")");
  Labelled("SIM Slot\t\t: ", std::to_string(m.sim_slot));
  Labelled("IMSI\t\t\t: ", m.imsi);
  Labelled("APN\t\t\t: ", m.apn);
  if (!advance) return;
  Labelled("ICCID\t\t\t: ", m.iccid);
  // The same pair serves both labels, LAC in the UMTS block and TAC in the LTE and 5G ones.
  const std::string cell = m.cell_id + "/" + m.tac;
  // The UMTS and LTE blocks are tested independently, so a record that knows both prints both,
  // each with its own cell line.
  if (m.umts_rssi != kNotAvailable) {
    Labelled("Cell ID/LAC\t\t: ", cell);
    Labelled("UMTS RSSI\t\t: ", std::to_string(m.umts_rssi), " dBm");
    Labelled("UMTS Ec/Io\t\t: ", std::to_string(m.umts_ecio), " db");
  }
  if (m.lte_rsrp != kNotAvailable) {
    Labelled("Cell ID/TAC\t\t: ", cell);
    Labelled("LTE RSRP\t\t: ", std::to_string(m.lte_rsrp), " dBm");
    Labelled("LTE SINR\t\t: ", std::to_string(m.lte_sinr), " db");
    Labelled("LTE RSSI\t\t: ", std::to_string(m.lte_rssi), " dBm");
    Labelled("LTE RSRQ\t\t: ", std::to_string(m.lte_rsrq), " db");
  }
  // In 5G the NR lines are shown as the modem reports them, known or not.
  if (m.rat == kNsa) NrLines(m);
  // Stand-alone 5G brings its own cell line because the LTE block may be absent; when lteRsrp is
  // known, the line appears twice.
  if (m.rat == kSa) {
    Labelled("Cell ID/TAC\t\t: ", cell);
    NrLines(m);
  }
  Labelled("Modem Version\t\t: ", m.modem_version);
  Labelled("Modem Name\t\t: ", m.modem_name);
  Labelled("IMEI\t\t\t: ", m.imei);
}

}  // namespace

// The zero fill must come first, as it would wipe the markers. It leaves the texts empty and the
// codes at 0, so an untouched record reads "Not Ready" and "None/Very Poor".
void preset_modem_record(zrb_modem_info& rec) {
  std::memset(&rec, 0, sizeof rec);
  rec.umtsRssi = kNotAvailable;
  rec.umtsEcIo = kNotAvailable;
  rec.lteRsrp = kNotAvailable;
  rec.lteSinr = kNotAvailable;
  rec.lteRssi = kNotAvailable;
  rec.lteRsrq = kNotAvailable;
  rec.nrRsrp = kNotAvailable;
  rec.nrSinr = kNotAvailable;
  rec.nrRssi = kNotAvailable;
  rec.nrRsrq = kNotAvailable;
}

void print_signal_line(std::string_view prefix, std::string_view infix, uint32_t code) {
  std::string line;
  if (std::optional<Word> w = SignalWord(code)) {
    line.append(prefix).append("Signal Strength\t").append(infix).append(": ").append(Coloured(w->colour, w->word));
  } else if (code == kSignalNotAvailable) {
    line.append(prefix).append("Signal Strength\t").append(infix).append(": NA");
  } else {
    // Assigned, not appended: an LTE code of 7 prints "error 7" with no " 4G " in front, even
    // between the other 5G lines.
    line = "Signal Strength\t\t: error " + std::to_string(code);
  }
  util::Line(line);
}

void print_modem_info(const zrb_modem_info& rec, bool advance, bool json, nlohmann::json& doc) {
  const Modem m(rec);
  // Text form returns before the document is looked at, so doc needs to be an object for JSON
  // only.
  if (!json) {
    PrintText(m, advance);
    return;
  }
  // The report hands its document, always an object; anything else is a bug here.
  if (!doc.is_object()) std::abort();
  AddJson(m, advance, doc);
}

}  // namespace orvel::ocm::modem
