// The records of the audit log: `PostEntry`, the body a poster sends, and
// `AuditEntry`, the stored record that lists, exports and the live stream show; with
// their JSON forms and the text form in which the creation time is stored.
//
//   PostEntry p;  p.auditId = "AA10";  p.source = "System";  p.message = "Account bob be locked.";
//   std::string body = JsonText(p.ToJson());
//
//   AuditEntry e = ...;                  // e.created: instant and display offset
//   nlohmann::ordered_json j = e.ToJson();  // "createdAt": "2024-05-01T08:00:00.5+08:00"
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::audit::models {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// `t` plus `fraction` (less than a second) as a SysNanos; nullopt when beyond its 64-bit
// count of nanoseconds, about 292 years either side of 1970.
std::optional<SysNanos> ToSysNanos(std::chrono::sys_seconds t, std::chrono::nanoseconds fraction);

// A point in time and the UTC offset of the zone it is shown in.
struct Timestamp {
  SysNanos instant{};
  std::chrono::seconds offset{0};
  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with the fraction of the second, trailing zeros dropped (and the point
// with them), and the offset ("Z" when it is zero): "2024-05-01T08:00:00.5+08:00".
std::string Rfc3339Nano(const Timestamp& t);

// The creation time as stored in "audit_entries": UTC, "2024-05-01 00:00:00.5+00:00"
// (up to nine fraction digits, trailing zeros and a bare point dropped). Text order of
// these equals time order.
std::string StoredTimeText(SysNanos t);

// Reads a stored creation time. Besides the stored form it accepts "T" in place of
// the space, no fraction, no seconds, a date alone, an offset written "Z", "+hh:mm",
// "+hhmm" or "+hh" (with or without a blank before it and a zone abbreviation after
// it), and no offset at all (UTC). nullopt when the text is none of these, or the time
// is beyond SysNanos.
std::optional<SysNanos> ParseStoredTime(std::string_view text);

struct PostEntry {
  std::string auditId;
  std::string source;
  std::string sourceIp;
  std::string message;
  std::string detail;

  // Every key, always: "auditId", "source", "sourceIp", "message", "detail".
  nlohmann::ordered_json ToJson() const;
  // Reads a JSON object (members matched exactly, then case-insensitively; unknown
  // members ignored; a member of the wrong type fails the read).
  [[nodiscard]] static Result<PostEntry> FromJson(const nlohmann::json& v);
  // "auditId", "source" and "message" must not be empty; the failure names each
  // field: "Key: 'PostEntry.AuditId' Error:Field validation for 'AuditId' failed on
  // the 'required' tag", one line per field.
  [[nodiscard]] Status Validate() const;

  bool operator==(const PostEntry&) const = default;
};

struct AuditEntry {
  uint64_t id = 0;  // assigned by the database; 0 before it is stored
  std::string category;
  std::string name;
  std::string severity;
  std::string message;
  std::string detail;
  std::string source;
  std::string sourceIp;
  std::optional<Timestamp> created;

  // Keys in this order; "id" left out when 0 and "createdAt" when absent.
  nlohmann::ordered_json ToJson() const;

  bool operator==(const AuditEntry&) const = default;
};

}  // namespace orvel::edge::audit::models
