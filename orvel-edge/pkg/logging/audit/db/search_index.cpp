#include "orvel-edge/pkg/logging/audit/db/search_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.h"
#include "orvel-edge/pkg/logging/audit/db/query.h"

namespace orvel::edge::audit::db {
namespace {

// What the index holds of a message: its text with the ASCII letters made small, as
// lower() does without ICU (the system's SQLite has none). A message that is no text
// is in no LIKE match (the system's SQLite is built so that LIKE never matches a
// blob), so it is not indexed.
std::string Folded(std::string_view column) {
  return fmt::format("iif(typeof({0}) = 'text', lower({0}), NULL)", column);
}

// Whether the record of that id is in the index: not in the tail, past the backlog.
std::string Indexed(std::string_view id) {
  return fmt::format(
      "{0} <= (SELECT above FROM audit_messages_tail) AND {0} > (SELECT below FROM audit_messages_backlog)", id);
}

// The trigram tokenizer matches no text of fewer characters.
constexpr size_t kMinKeywordChars = 3;
// SQLite's limit of a LIKE pattern (SQLITE_MAX_LIKE_PATTERN_LENGTH): beyond it the
// list's LIKE fails, and so does the list.
constexpr size_t kMaxLikePattern = 50000;
// Trigrams of one keyword in RareTermsQuery at most.
constexpr size_t kMaxTermsPerKeyword = 4;
// Trigrams of one keyword whose matches RareTermsQuery counts at most, spread over the
// keyword: a long keyword's rarest few are found among a sample as well as among all,
// at a bounded cost (every count is a read of the index).
constexpr size_t kProbedTrigrams = 8;
// Counts of trigrams RareTermsQuery makes for all keywords together, as far as each
// keyword keeps two: every count seeks the trigram's list in each segment of the index,
// which for 32 keywords of eight probes costs a good part of a read of every record.
constexpr size_t kProbeBudget = 64;

}  // namespace

Status CreateSearchIndex(sqlite::Sqlite& db) {
  const std::string statements[] = {
      fmt::format("CREATE VIEW IF NOT EXISTS `audit_messages_folded` AS SELECT id, {} AS message FROM audit_entries",
                  Folded("message")),
      // Letter case is made small before the tokenizer sees it (case_sensitive 0 would
      // also fold letters beyond ASCII, which LIKE does not). The messages' sizes are
      // not kept (columnsize=0): nothing ranks the matches.
      fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS `{}` USING fts5(message, content='audit_messages_folded', "
                  "content_rowid='id', tokenize='trigram case_sensitive 1', columnsize=0)",
                  kSearchTable),
      // Segments are merged sixteen at a time rather than four: each trigram's entries
      // are written again about half as often, which is most of what indexing a batch
      // of records costs, for a few more segments each keyword reads. The merging goes
      // a little further with each batch; a level is merged all at once (in one batch's
      // transaction, which posts then wait for) only past 64 segments rather than at 16,
      // which would make every merge one of those.
      fmt::format("INSERT INTO `{0}`(`{0}`, rank) VALUES ('automerge', 16)", kSearchTable),
      fmt::format("INSERT INTO `{0}`(`{0}`, rank) VALUES ('crisismerge', 64)", kSearchTable),
      "CREATE TABLE IF NOT EXISTS `audit_messages_backlog` (`below` integer NOT NULL)",
      "INSERT INTO `audit_messages_backlog` SELECT coalesce(max(id), 0) FROM audit_entries "
      "WHERE NOT EXISTS (SELECT 1 FROM `audit_messages_backlog`)",
      // A file whose index had no tail yet held every record in it (or in its backlog).
      "CREATE TABLE IF NOT EXISTS `audit_messages_tail` (`above` integer NOT NULL)",
      "INSERT INTO `audit_messages_tail` SELECT coalesce(max(id), 0) FROM audit_entries "
      "WHERE NOT EXISTS (SELECT 1 FROM `audit_messages_tail`)",
      // Made again each time: a file of an earlier build indexed inserts by a trigger,
      // which makes SQLite keep a statement journal for every insert; inserts now wait
      // in the tail.
      "DROP TRIGGER IF EXISTS `audit_messages_insert`",
      "DROP TRIGGER IF EXISTS `audit_messages_delete`",
      "DROP TRIGGER IF EXISTS `audit_messages_update`",
      fmt::format("CREATE TRIGGER `audit_messages_delete` AFTER DELETE ON audit_entries "
                  "WHEN {1} BEGIN INSERT INTO {0}({0}, rowid, message) VALUES ('delete', old.id, {2}); END",
                  kSearchTable, Indexed("old.id"), Folded("old.message")),
      fmt::format("CREATE TRIGGER `audit_messages_update` AFTER UPDATE OF id, message ON audit_entries "
                  "BEGIN "
                  "INSERT INTO {0}({0}, rowid, message) SELECT 'delete', old.id, {1} WHERE {2}; "
                  "INSERT INTO {0}(rowid, message) SELECT new.id, {3} WHERE {4}; END",
                  kSearchTable, Folded("old.message"), Indexed("old.id"), Folded("new.message"), Indexed("new.id")),
  };
  for (const auto& sql : statements) {
    if (auto st = db.Exec(sql); !st) return st;
  }
  return {};
}

Result<int64_t> IndexBacklog(sqlite::Sqlite& db, int64_t batch) {
  auto below = db.Prepare("SELECT below FROM audit_messages_backlog");
  if (!below) return Fail(below.error());
  auto row = below->Step();
  if (!row) return Fail(row.error());
  const int64_t top = *row ? below->ColumnInt64(0) : 0;
  if (top <= 0) return 0;
  const int64_t floor = top - std::max<int64_t>(batch, 1);
  if (auto st = db.Run(fmt::format("INSERT INTO {}(rowid, message) SELECT id, {} FROM audit_entries "
                                   "WHERE id > ? AND id <= ?",
                                   kSearchTable, Folded("message")),
                       floor, top);
      !st) {
    return Fail(st.error());
  }
  // Past a gap of deleted ids at once.
  auto next = db.Prepare("SELECT coalesce(max(id), 0) FROM audit_entries WHERE id <= ?");
  if (!next) return Fail(next.error());
  next->Bind(1, floor);
  auto next_row = next->Step();
  if (!next_row) return Fail(next_row.error());
  const int64_t left = *next_row ? std::max<int64_t>(next->ColumnInt64(0), 0) : 0;
  if (auto st = db.Run("UPDATE audit_messages_backlog SET below = ?", left); !st) return Fail(st.error());
  return left;
}

Result<int64_t> DeleteRecordsThrough(sqlite::Sqlite& db, int64_t last_id, bool most) {
  // The delete trigger leaves the records below the backlog's bound alone: the index
  // is built again below, with nothing left in the backlog, and the tail's records
  // taken in too (their order checked first, as IndexTail does).
  if (most) {
    auto above = TailAbove(db);
    if (!above) return Fail(above.error());
    if (auto st = RaiseOrderBound(db, *above); !st) return Fail(st.error());
    if (auto st = db.Run("UPDATE audit_messages_backlog SET below = max(below, ?)", last_id); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = db.Run("DELETE FROM audit_entries WHERE id <= ?", last_id); !st) return Fail(st.error());
  const int64_t deleted = db.Changes();
  if (!most) {
    if (auto st = MergeSearchIndex(db); !st) return Fail(st.error());
    return deleted;
  }
  if (auto st = db.Exec(fmt::format("INSERT INTO {0}({0}) VALUES ('rebuild')", kSearchTable)); !st) {
    return Fail(st.error());
  }
  if (auto st = db.Exec("UPDATE audit_messages_backlog SET below = 0"); !st) return Fail(st.error());
  if (auto st = db.Exec("UPDATE audit_messages_tail SET above = (SELECT coalesce(max(id), 0) FROM audit_entries)");
      !st) {
    return Fail(st.error());
  }
  return deleted;
}

Result<int64_t> IndexTail(sqlite::Sqlite& db, int64_t at_least) {
  auto bounds = db.Prepare("SELECT above, (SELECT coalesce(max(id), 0) FROM audit_entries) FROM audit_messages_tail");
  if (!bounds) return Fail(bounds.error());
  auto row = bounds->Step();
  if (!row) return Fail(row.error());
  if (!*row) return 0;
  const int64_t above = bounds->ColumnInt64(0), newest = bounds->ColumnInt64(1);
  if (newest <= above || newest - above < at_least) return above;
  if (auto st = RaiseOrderBound(db, above); !st) return Fail(st.error());
  if (auto st = db.Run(fmt::format("INSERT INTO {}(rowid, message) SELECT id, {} FROM audit_entries WHERE id > ?",
                                   kSearchTable, Folded("message")),
                       above);
      !st) {
    return Fail(st.error());
  }
  if (auto st = db.Run("UPDATE audit_messages_tail SET above = ?", newest); !st) return Fail(st.error());
  return newest;
}

Result<int64_t> TailAbove(sqlite::Sqlite& db) {
  auto above = db.Prepare("SELECT above FROM audit_messages_tail");
  if (!above) return Fail(above.error());
  auto row = above->Step();
  if (!row) return Fail(row.error());
  return *row ? above->ColumnInt64(0) : 0;
}

Status MergeSearchIndex(sqlite::Sqlite& db) {
  return db.Exec(fmt::format("INSERT INTO {0}({0}) VALUES ('optimize')", kSearchTable));
}

Result<bool> SearchIndexComplete(sqlite::Sqlite& db) {
  auto exists = db.Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'audit_messages_backlog'");
  if (!exists) return Fail(exists.error());
  auto row = exists->Step();
  if (!row) return Fail(row.error());
  if (!*row || exists->ColumnInt64(0) == 0) return false;
  auto below = db.Prepare("SELECT below FROM audit_messages_backlog");
  if (!below) return Fail(below.error());
  row = below->Step();
  if (!row) return Fail(row.error());
  return *row && below->ColumnInt64(0) == 0;
}

std::optional<std::string> SearchQuery(const std::vector<std::string>& keywords) {
  if (keywords.empty()) return std::nullopt;
  std::string query;
  for (const auto& k : keywords) {
    const size_t chars =
        static_cast<size_t>(std::count_if(k.begin(), k.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
    if (chars < kMinKeywordChars || !IsValidUtf8(k) || k.find('\0') != std::string::npos ||
        EscapeLike(k).size() + 2 > kMaxLikePattern) {
      return std::nullopt;
    }
    // One phrase each, its double quotes doubled; the trigrams of a phrase follow one
    // another, so a phrase matches where the keyword occurs whole.
    if (!query.empty()) query += " OR ";
    query += '"';
    for (char ch : k) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      query += ch;
      if (ch == '"') query += '"';
    }
    query += '"';
  }
  return query;
}

Result<std::optional<RareTerms>> RareTermsQuery(sqlite::Sqlite& db, const std::vector<std::string>& keywords,
                                                const int64_t recent_from) {
  if (!SearchQuery(keywords)) return std::optional<RareTerms>();
  auto probe = db.Prepare(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ? AND rowid > ?", kSearchTable));
  if (!probe) return Fail(probe.error());
  // With many keywords each is probed less, and narrowed by its two rarest alone.
  const size_t probes_each = std::clamp<size_t>(kProbeBudget / keywords.size(), 2, kProbedTrigrams);
  const size_t terms_each = keywords.size() * kMaxTermsPerKeyword <= kProbeBudget ? kMaxTermsPerKeyword : 2;
  RareTerms out;
  std::string& query = out.query;
  for (const auto& k : keywords) {
    // The keyword's characters (valid UTF-8, checked by SearchQuery), letters folded as
    // the index holds them.
    std::vector<std::string> chars;
    for (char ch : k) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if ((ch & 0xC0) != 0x80 || chars.empty()) chars.emplace_back();
      chars.back() += ch;
    }
    struct Term {
      std::string phrase;
      int64_t recent = 0;
    };
    std::vector<Term> terms;
    const size_t trigrams = chars.size() + 1 - kMinKeywordChars;
    const size_t probed = std::min(trigrams, probes_each);
    int64_t probed_recent = 0;
    size_t counted = 0;
    for (size_t n = 0; n < probed; ++n) {
      const size_t i = probed == 1 ? 0 : n * (trigrams - 1) / (probed - 1);
      std::string phrase = "\"";
      for (size_t j = i; j < i + kMinKeywordChars; ++j) {
        for (char ch : chars[j]) {
          phrase += ch;
          if (ch == '"') phrase += '"';
        }
      }
      phrase += '"';
      if (auto same = std::find_if(terms.begin(), terms.end(), [&](const Term& t) { return t.phrase == phrase; });
          same != terms.end()) {
        probed_recent += same->recent;
        ++counted;
        continue;
      }
      probe->Reset();
      probe->Bind(1, phrase);
      probe->Bind(2, recent_from);
      auto row = probe->Step();
      if (!row) return Fail(row.error());
      terms.push_back({std::move(phrase), *row ? probe->ColumnInt64(0) : 0});
      probed_recent += terms.back().recent;
      ++counted;
    }
    // The keyword's phrase holds every trigram of it: as many lists, of about the
    // probed ones' length on average.
    out.phrase_terms += static_cast<int64_t>(trigrams);
    out.recent_entries += static_cast<int64_t>(trigrams) * probed_recent / static_cast<int64_t>(counted);
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.recent < b.recent; });
    // The two rarest, then the next ones while they narrow the recent matches (the
    // trigrams of one word often come together): the two's own matches are counted only
    // to compare with the next.
    std::string terms_of_keyword = terms[0].phrase;
    if (terms.size() > 1) terms_of_keyword += " AND " + terms[1].phrase;
    int64_t recent = 0;
    for (size_t i = 1; terms_each > 2 && i < terms.size() && i < terms_each; ++i) {
      const std::string wider = i == 1 ? terms_of_keyword : terms_of_keyword + " AND " + terms[i].phrase;
      probe->Reset();
      probe->Bind(1, wider);
      probe->Bind(2, recent_from);
      auto row = probe->Step();
      if (!row) return Fail(row.error());
      const int64_t n = *row ? probe->ColumnInt64(0) : 0;
      if (i > 1 && n >= recent) continue;
      terms_of_keyword = wider;
      recent = n;
      if (recent == 0) break;
    }
    probe->Reset();
    if (!query.empty()) query += " OR ";
    query += '(' + terms_of_keyword + ')';
  }
  return std::optional(std::move(out));
}

Result<int64_t> IndexSegments(sqlite::Sqlite& db) {
  // One row per leaf page of a segment that starts a term, keyed by the segment first.
  auto st = db.Prepare(fmt::format("SELECT count(*) FROM (SELECT DISTINCT segid FROM {}_idx)", kSearchTable));
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row ? st->ColumnInt64(0) : 0;
}

}  // namespace orvel::edge::audit::db
