// The modem section of the network information report: modem state, signal strength
// (with the LTE anchor and NR values in 5G non-stand-alone operation), operator, SIM
// and, with -a, the cell and radio measurements and the modem's identity. Text lines
// with colour codes, or members of the report document where a radio group the modem
// does not know reads "NA".
//
//   zrb_modem_info rec;
//   preset_modem_record(rec);
//   if (zrb_get_modem_info(iface, &rec) == 0) print_modem_info(rec, advance, json, doc);
//
// Single-threaded, like the program.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/libzrb/zrb.h"

namespace orvel::ocm::modem {

// The record as the library expects it before the call: zero, with the ten radio values
// at ZRB_RADIO_NOT_AVAILABLE, so that what the modem does not know stays marked.
void preset_modem_record(zrb_modem_info& rec);

// Adds the modem members to `doc` (json set; `doc` must be an object) or prints the
// modem lines. Cannot fail: unknown codes become "Error" words or error lines.
void print_modem_info(const zrb_modem_info& rec, bool advance, bool json, nlohmann::json& doc);

// prefix "Signal Strength\t" infix ": " and the coloured word of `code`; "NA" for 255;
// for a code outside both, "Signal Strength\t\t: error <code>" without prefix or infix.
void print_signal_line(std::string_view prefix, std::string_view infix, uint32_t code);

}  // namespace orvel::ocm::modem
