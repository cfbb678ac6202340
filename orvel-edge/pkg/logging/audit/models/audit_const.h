// The audit catalogue: every audit id the daemon or a program on the device may post,
// mapped to its category, event name, severity and message format.
//
// Two catalogues live side by side: the built-in one (99 fixed entries) and the custom
// one, read from YAML files below "audits.d" when the audit service starts and only
// ever added to. A lookup asks the built-in catalogue first, so a custom file can add
// ids but never change a built-in one.
//
//   const auto entry = models::DefaultCatalogue().Lookup("AA10");
//   if (entry) msg = models::FormatMessage(entry->messageF, {user});
//
// `BuiltinAudits` is immutable. A `Catalogue` may be read and filled from any thread
// (its custom part has a lock of its own).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace orvel::edge::audit::models {

// One catalogue entry. The two formats are carried along but never stored nor written
// as JSON.
struct AuditConst {
  std::string category;
  std::string name;
  std::string severity;  // "notice" or "alert" in the built-in catalogue
  std::string messageF;
  std::string detailF;
  bool operator==(const AuditConst&) const = default;
};

inline constexpr std::string_view kSeverityNotice = "notice";
inline constexpr std::string_view kSeverityAlert = "alert";

// Where custom catalogue files are read from (resolved below ORVEL_ROOT).
inline constexpr std::string_view kCustomAuditDir = "/var/lib/orvel-edge/data/audits.d";

// The built-in catalogue, keyed by audit id (ordered by id).
const std::map<std::string, AuditConst, std::less<>>& BuiltinAudits();

class Catalogue {
 public:
  // The built-in entry of `id`, else the custom one; nullopt when neither has it.
  std::optional<AuditConst> Lookup(std::string_view id) const;

  // A copy of the custom entries (for listing the profile).
  std::map<std::string, AuditConst, std::less<>> Custom() const;

  // Adds or replaces one custom entry.
  void SetCustom(std::string id, AuditConst entry);

  // Walks `dir` recursively in lexical order and reads every non-directory entry as a
  // catalogue file, whatever its name. Unreadable or unparsable files are skipped
  // with a log line; a failing walk (a missing directory included) stops with a
  // warning, keeping what was added before.
  void LoadCustom(const std::string& dir);

 private:
  mutable std::shared_mutex mu_;  // guards custom_
  std::map<std::string, AuditConst, std::less<>> custom_;
};

// The process's catalogue, shared by the posting client and the audit database.
Catalogue& DefaultCatalogue();

}  // namespace orvel::edge::audit::models
