// The keyword index of "audit_entries": a full-text table of trigrams ("audit_messages")
// over each record's message with its ASCII letters made small, so that a keyword of
// three characters or more, its ASCII letters made small too, finds exactly the
// messages that contain it the way the list's LIKE does (ASCII letters in either case,
// every other character as it is; "%" and "_" are the list's literal characters here).
//
//   if (auto st = CreateSearchIndex(db); !st) ...        // in the opening transaction
//   while (*IndexBacklog(db, 2000) > 0) { ... }          // each step in a transaction
//   (void)IndexTail(db, 256);                            // with the records' transaction
//   if (auto q = SearchQuery({"locked"})) ...            // "... MATCH ?" with *q bound
//   auto r = RareTermsQuery(db, {"bob login"}, newest - 4096);  // r->query: candidates to check
//
// The index is external content (the view "audit_messages_folded" over the table).
// New records wait in a tail outside it, above the id in "audit_messages_tail", and go
// into it a batch at a time (IndexTail, in the transaction that stores the last of
// them, which also checks their creation order: RaiseOrderBound). Every transaction
// that writes to the index adds a segment to it, which costs a record's transaction
// about as much as the record, and a trigger on inserts would make SQLite keep a
// statement journal for each. Triggers keep the index in step with every delete and
// update of an indexed record, inside the transaction that changes the records, so a
// record and its index entry are written, or lost, together. Records that were there
// before the index (a file of an earlier release), at or below the id in
// "audit_messages_backlog", are indexed by IndexBacklog, newest first, a batch at a
// time. Selections use the index only once the backlog is empty (SearchIndexComplete),
// and check the tail's messages themselves.
//
// Functions take a connection used by one thread at a time and run no transaction of
// their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "orvel-edge/internal/sqlite/sqlite.h"

namespace orvel::edge::audit::db {

inline constexpr std::string_view kSearchTable = "audit_messages";

// Creates the index, its view, its backlog (every record present now), its tail and its
// triggers, each when missing.
[[nodiscard]] Status CreateSearchIndex(sqlite::Sqlite& db);

// Indexes the newest `batch` ids of the backlog at most; the bound left (0: none).
[[nodiscard]] Result<int64_t> IndexBacklog(sqlite::Sqlite& db, int64_t batch);

// Deletes the records with an id at or below `last_id` and their index entries; the
// number deleted. Taking a record out of the index only adds a mark that it is gone,
// and the file keeps the space of both until the index is merged (VACUUM does not do
// it), so the index is merged afterwards. Where the records that go are the larger part
// (`most`), the index is built again from the records that stay, which costs less than
// taking out each one's trigrams.
[[nodiscard]] Result<int64_t> DeleteRecordsThrough(sqlite::Sqlite& db, int64_t last_id, bool most);

// Merges the index into one segment, dropping what deleted records left in it.
[[nodiscard]] Status MergeSearchIndex(sqlite::Sqlite& db);

// The newest records wait in a tail outside the index, so that the index takes them a
// batch at a time rather than with every transaction (each one adds a segment to it);
// selections check the tail's messages themselves. Indexes the tail, and raises the
// creation-order bound where its records break that order, when it holds `at_least`
// records or more; the tail's bound afterwards.
[[nodiscard]] Result<int64_t> IndexTail(sqlite::Sqlite& db, int64_t at_least);

// The id above which records wait in the tail.
[[nodiscard]] Result<int64_t> TailAbove(sqlite::Sqlite& db);

// Whether the index exists and holds every record.
[[nodiscard]] Result<bool> SearchIndexComplete(sqlite::Sqlite& db);

// The full-text query that finds the messages containing one of `keywords`; nullopt
// when one of them can't be looked up in the index (fewer than three characters, not
// UTF-8, a NUL, or a pattern longer than LIKE takes) and the records must be read.
std::optional<std::string> SearchQuery(const std::vector<std::string>& keywords);

// A query the index answers without reading where the trigrams of a keyword lie, and
// what the probes that chose it tell of the keywords' phrases.
struct RareTerms {
  // For each keyword its two rarest trigrams (fewest matches among the records with an
  // id above `recent_from`, of at most eight spread over the keyword, so that a long
  // keyword costs no more than a short one; fewer each with many keywords) and, with
  // few keywords, up to two more while they narrow those matches, each a term of its
  // own, and the keywords joined by OR. Its matches hold every record whose message
  // contains a keyword, and possibly others that hold the trigrams elsewhere, so each
  // must be checked against its message. The terms skip the common trigrams, whose
  // long lists make SearchQuery's phrases slow to answer even when few records match.
  std::string query;
  // The terms of SearchQuery's phrases (a keyword's trigrams, in the order they come),
  // each a list the index reads in every one of its segments.
  int64_t phrase_terms = 0;
  // The entries of those lists among the records above `recent_from`, as the probed
  // trigrams of each keyword tell: the part of the lists that the phrases read there.
  int64_t recent_entries = 0;
};
// nullopt where SearchQuery is.
[[nodiscard]] Result<std::optional<RareTerms>> RareTermsQuery(sqlite::Sqlite& db,
                                                              const std::vector<std::string>& keywords,
                                                              int64_t recent_from);

// The segments of the index: a term's list is looked for in each of them.
[[nodiscard]] Result<int64_t> IndexSegments(sqlite::Sqlite& db);

}  // namespace orvel::edge::audit::db
