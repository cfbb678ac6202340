#include "orvel-edge/pkg/logging/audit/db/query.h"

#include <algorithm>
#include <deque>
#include <variant>

#include <fmt/format.h>

#include "orvel-edge/pkg/logging/audit/db/search_index.h"

namespace orvel::edge::audit::db {
namespace {

using namespace std::chrono;
using RecordFn = std::function<Status(const models::AuditEntry&)>;
using Param = std::variant<std::string, int64_t>;

constexpr std::string_view kSelect =
    "SELECT id, category, name, severity, message, detail, source, source_ip, created FROM audit_entries";
// The same columns, the table joined with a subquery of ids ("rid") that comes first.
constexpr std::string_view kSelectJoined =
    "SELECT id, category, name, severity, message, detail, source, source_ip, created FROM";
constexpr std::string_view kCreatedIndex = "idx_audit_entries_created";

// A filter column and its index on (column, created).
struct FilterColumn {
  std::string_view name;
  std::string_view index;
  std::vector<std::string> Criteria::*values;
};
// In the order in which the conditions are joined.
const FilterColumn kFilters[] = {
    {"source", "idx_audit_entries_source_created", &Criteria::sources},
    {"severity", "idx_audit_entries_severity_created", &Criteria::severities},
    {"name", "idx_audit_entries_name_created", &Criteria::names},
    {"category", "idx_audit_entries_category_created", &Criteria::categories},
};

// A walk in order that visits this many records per match at most is cheaper than
// looking every match of the keyword index up and sorting them.
constexpr int64_t kWalkPerMatch = 4;

// The newest records whose share decides how a one-column filter is counted.
constexpr int kOutsideSample = 1000;

// The newest ids among which the trigrams of a keyword are counted to find its rarest.
constexpr int64_t kTrigramSample = 4096;
// Records of the keyword index's cheaper query (RareTermsQuery) checked one by one at
// most: below this many, checking them costs less than the index's phrases.
constexpr int64_t kMaxCandidates = 8192;
// Entries of the index's lists that cost about as much as one record looked up.
constexpr int64_t kEntriesPerLookup = 16;
// A newest-first window of the keyword index's matches that starts this far from the
// newest at most is kept from a pass in ascending order (its ids held meanwhile).
constexpr int64_t kMaxTurnedOffset = 100'000;
// Records read in order that cost about as much as looking one term's list up in one
// segment of the keyword index (a seek in its b-tree of terms and a read of the
// segment's page of the list).
constexpr int64_t kSeekRecords = 64;
// Entries of the keyword index's lists that cost about as much as one record read in
// order.
constexpr int64_t kEntriesPerRecord = 16;
// Keywords checked in a message that cost about as much as reading its record.
constexpr int64_t kLikesPerRecord = 2;
// A filter's values whose absence from every record is checked before it is applied.
constexpr size_t kMaxDroppedValues = 16;

// A walk over more distinct values than this is no longer cheaper than one sort.
constexpr size_t kMaxGroups = 1000;
// SQLite's bounds of a statement: the SELECTs of one compound (SQLITE_MAX_COMPOUND_SELECT)
// and the depth of an expression (SQLITE_MAX_EXPR_DEPTH, which a chain of n terms
// reaches at n). Beyond them a statement fails to prepare, so the forms that grow with
// a list stop short of them.
constexpr size_t kMaxCompoundSelects = 500;
constexpr size_t kMaxChainedTerms = 500;
// The merge of index ranges binds the other filters once per range: beyond this many
// values in all, one statement with the lists once is cheaper (and the request's size,
// not the product of two of its lists, bounds what a statement costs).
constexpr size_t kMaxMergeParams = 10000;

const FilterColumn* OrderColumn(std::string_view order_by) {
  for (const auto& f : kFilters) {
    if (f.name == order_by && f.name != "source") return &f;
  }
  return nullptr;
}

// One value of the column that a group fixes; nullopt stands for NULL.
using GroupValue = std::optional<std::string>;
struct Fixed {
  const FilterColumn* column;
  const GroupValue* value;
};

// The WHERE clause of the criteria (empty when there is no condition), its values
// appended to `params`. With `fixed`, that column must hold the group's value instead
// of one of its list.
std::string WhereOf(const Criteria& c, std::vector<Param>& params, std::optional<Fixed> fixed = std::nullopt) {
  std::string where;
  auto add = [&](std::string_view part) {
    where += where.empty() ? " WHERE " : " AND ";
    where += part;
  };
  for (const auto& f : kFilters) {
    if (fixed && fixed->column == &f) {
      if (*fixed->value) {
        add(fmt::format("{} = ?", f.name));
        params.emplace_back(**fixed->value);
      } else {
        add(fmt::format("{} IS NULL", f.name));
      }
      continue;
    }
    const auto& values = c.*(f.values);
    if (values.empty()) continue;
    std::string marks;
    for (const auto& v : values) {
      marks += marks.empty() ? "?" : ",?";
      params.emplace_back(v);
    }
    add(fmt::format("{} IN ({})", f.name, marks));
  }
  if (!c.messages.empty()) {
    std::string group;
    for (const auto& m : c.messages) {
      group += group.empty() ? "(" : " OR ";
      group += "message LIKE ? ESCAPE '\\'";
      std::string pattern(1, '%');
      pattern += EscapeLike(m);
      pattern += '%';
      params.emplace_back(std::move(pattern));
    }
    add(group + ")");
  }
  if (c.createdAfter) {
    add("created <= ?");
    params.emplace_back(models::StoredTimeText(*c.createdAfter));
  }
  return where;
}

Result<Statement> PrepareWith(Sqlite& db, const std::string& sql, const std::vector<Param>& params) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  int index = 1;
  for (const auto& p : params) std::visit([&](const auto& v) { st->Bind(index++, v); }, p);
  return st;
}

// The first column of the first row as an integer; 0 without a row.
Result<int64_t> QueryInt(Sqlite& db, const std::string& sql, const std::vector<Param>& params) {
  auto st = PrepareWith(db, sql, params);
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row ? st->ColumnInt64(0) : 0;
}

// The creation time of a row: stored text read tolerantly, or a number of seconds
// (milliseconds when too large for seconds) since 1970.
std::optional<models::SysNanos> CreatedOf(const Statement& st, int col) {
  switch (st.ColumnType(col)) {
    case ColumnKind::kText:
    case ColumnKind::kBlob: return models::ParseStoredTime(st.ColumnText(col));
    case ColumnKind::kInteger: {
      int64_t v = st.ColumnInt64(col);
      if (v > 1'000'000'000'000 || v < -1'000'000'000'000) return models::SysNanos(milliseconds(v));
      return models::SysNanos(seconds(v));
    }
    default: return std::nullopt;
  }
}

models::AuditEntry EntryOf(const Statement& st) {
  models::AuditEntry e;
  e.id = static_cast<uint64_t>(st.ColumnInt64(0));
  e.category = st.ColumnText(1);
  e.name = st.ColumnText(2);
  e.severity = st.ColumnText(3);
  e.message = st.ColumnText(4);
  e.detail = st.ColumnText(5);
  e.source = st.ColumnText(6);
  e.sourceIp = st.ColumnText(7);
  if (auto t = CreatedOf(st, 8)) e.created = models::Timestamp{*t, seconds(0)};
  return e;
}

// Runs a statement of records, handing each on; the number handed on.
Result<int64_t> EachRecord(Sqlite& db, const std::string& sql, const std::vector<Param>& params,
                           const RecordFn& on_record) {
  auto st = PrepareWith(db, sql, params);
  if (!st) return Fail(st.error());
  int64_t n = 0;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return n;
    if (auto r = on_record(EntryOf(*st)); !r) return Fail(r.error());
    ++n;
  }
}

// The page to read: every record (limit 0) or `limit` from `offset`.
struct Window {
  int64_t offset = 0;
  int64_t limit = 0;
  bool paged() const { return limit >= 1; }
  std::string Clause(std::vector<Param>& params) const {
    if (!paged()) return "";
    params.emplace_back(limit);
    params.emplace_back(offset);
    return " LIMIT ? OFFSET ?";
  }
};

class Reader {
 public:
  Reader(Sqlite& db, const Criteria& c, ReadOptions o, const std::function<Status(int64_t)>& on_total,
         const RecordFn& on_record)
      : db_(db), c_(c), o_(o), on_total_(on_total), on_record_(on_record) {
    if (c.limit >= 1) window_ = {std::max<int64_t>(c.offset, 0), c.limit};
    dir_ = c.descending ? " DESC" : "";
  }

  Status Run() {
    if (auto st = DropUnselective(); !st) return st;
    if (auto query = SearchQuery(c_.messages)) {
      auto complete = SearchIndexComplete(db_);
      if (!complete) return Fail(complete.error());
      if (*complete) search_ = std::move(query);
      if (search_) {
        auto above = TailAbove(db_);
        if (!above) return Fail(above.error());
        auto newest = QueryInt(db_, "SELECT coalesce(max(id), 0) FROM audit_entries", {});
        if (!newest) return Fail(newest.error());
        newest_ = *newest;
        tail_above_ = *above;
        tail_ = *newest > *above;
      }
    }
    if (search_) {
      // Few candidates of the index's cheaper query answer any order and page; else the
      // phrases, unless they cost more than reading the records.
      auto few = FewCandidates();
      if (!few) return Fail(few.error());
      if (*few) return {};
      auto phrases = PhrasesCostLess();
      if (!phrases) return Fail(phrases.error());
      if (!*phrases) search_.reset();
    }
    if (search_ && window_.paged() && OrderColumn(c_.orderBy) == nullptr) return Searched();
    if (const FilterColumn* col = OrderColumn(c_.orderBy)) {
      auto groups = GroupValues(*col);
      if (!groups) return Fail(groups.error());
      // Each group's statement binds the other filters' lists again: beyond a bound on
      // all of them, SQLite sorts the page instead.
      if (*groups) {
        std::vector<Param> group_params;
        if (!(*groups)->empty()) WhereOf(c_, group_params, Fixed{col, &(*groups)->front()});
        if ((*groups)->size() * group_params.size() <= kMaxMergeParams) return GroupWalk(*col, **groups);
      }
    }
    return Plain();
  }

 private:
  // A filter column whose list holds the value of every record leaves no record out:
  // its condition goes, and with it the reads it costs (two severities on a log of
  // those two alone). The values outside the list lie in the ranges between its
  // values, each found empty by one seek in the column's index.
  Status DropUnselective() {
    for (const auto& f : kFilters) {
      auto& listed = c_.*(f.values);
      if (listed.empty() || listed.size() > kMaxDroppedValues) continue;
      std::vector<std::string> values = listed;
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      std::vector<Param> params;
      std::string sql = "SELECT 0";
      auto outside = [&](const std::string& range) {
        sql += fmt::format(" OR EXISTS (SELECT 1 FROM audit_entries INDEXED BY {} WHERE {})", f.index, range);
      };
      outside(fmt::format("{} IS NULL", f.name));
      params.emplace_back(values.front());
      outside(fmt::format("{} < ?", f.name));
      for (size_t i = 1; i < values.size(); ++i) {
        params.emplace_back(values[i - 1]);
        params.emplace_back(values[i]);
        outside(fmt::format("{0} > ? AND {0} < ?", f.name));
      }
      params.emplace_back(values.back());
      outside(fmt::format("{} > ?", f.name));
      auto any = QueryInt(db_, sql, params);
      if (!any) return Fail(any.error());
      if (*any == 0) listed.clear();
    }
    return {};
  }

  size_t ColumnFilters() const {
    return static_cast<size_t>(std::count_if(std::begin(kFilters), std::end(kFilters),
                                             [&](const FilterColumn& f) { return !(c_.*(f.values)).empty(); }));
  }

  // The total, when it is asked for or a plan needs it; then the window of a tail.
  // False when no record can be in the window. With the keyword index the total comes
  // from it, and `from`, `where` and `params` are not used.
  Result<bool> Count(bool needed, const std::string& from, const std::string& where,
                     const std::vector<Param>& params) {
    if (!needed && !o_.total && !(o_.tail && window_.paged())) return true;
    Result<int64_t> n = 0;
    if (search_) {
      // The keyword's matches from the index, and only those read that other
      // conditions must check.
      std::vector<Param> search_params;
      const std::string matches = SearchMatches(search_params);
      // Every other condition binds a value: with none, the index alone counts.
      n = search_params.size() == 1
              ? QueryInt(db_, fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?", kSearchTable), search_params)
              : QueryInt(db_, "SELECT count(*) FROM" + matches, search_params);
      if (n && tail_) {
        std::vector<Param> tail_params;
        auto in_tail = QueryInt(db_, "SELECT count(*) FROM audit_entries" + TailWhere(tail_params), tail_params);
        if (!in_tail) return Fail(in_tail.error());
        n = *n + *in_tail;
      }
    } else {
      auto outside = CountOutside();
      if (!outside) return Fail(outside.error());
      n = *outside ? **outside : QueryInt(db_, "SELECT count(*) FROM audit_entries" + from + where, params);
    }
    if (!n) return Fail(n.error());
    total_ = *n;
    if (o_.total) {
      if (auto st = on_total_(*n); !st) return Fail(st.error());
    }
    if (o_.tail && window_.paged()) window_.offset = std::max<int64_t>(0, *n - window_.limit);
    return *n > 0 && (!window_.paged() || window_.offset < *n);
  }

  // The total of a filter on one column whose values hold most records (two
  // severities), counted as what they leave out: the table's count, which SQLite takes
  // from its pages' cell counts without reading entries, less the column index's ranges
  // between the values and the records past the snapshot bound. Counting the matches
  // themselves reads every entry of them. nullopt when the filter is of another kind,
  // or when most of the newest records fall outside it (the values' own ranges are
  // then the smaller read).
  Result<std::optional<int64_t>> CountOutside() {
    if (search_ || !c_.messages.empty() || ColumnFilters() != 1) return std::optional<int64_t>();
    const FilterColumn* col = nullptr;
    for (const auto& f : kFilters) {
      if (!(c_.*(f.values)).empty()) col = &f;
    }
    std::vector<std::string> values = c_.*(col->values);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    // A term for each range between the values, and three more.
    if (values.size() + 3 > kMaxChainedTerms) return std::optional<int64_t>();
    Criteria only;
    only.*(col->values) = values;
    std::vector<Param> sample_params;
    const std::string cond = WhereOf(only, sample_params).substr(std::string_view(" WHERE ").size());
    // The newest records are those created at or after the time of the sample's oldest
    // one (all of them in a smaller table); the values' share of them is counted in the
    // column's index, without reading the records.
    auto most = QueryInt(
        db_,
        fmt::format("SELECT count(*) * 2 > (SELECT count(*) FROM (SELECT 1 FROM audit_entries LIMIT {2})) "
                    "FROM audit_entries WHERE {0} AND created >= coalesce((SELECT created FROM audit_entries "
                    "INDEXED BY {1} ORDER BY created DESC LIMIT 1 OFFSET {2} - 1), '')",
                    cond, kCreatedIndex, kOutsideSample),
        sample_params);
    if (!most) return Fail(most.error());
    if (*most == 0) return std::optional<int64_t>();

    std::vector<Param> params;
    std::string bound;
    std::string sql = "SELECT (SELECT count(*) FROM audit_entries)";
    auto less = [&](const std::string& range) {
      sql += fmt::format(" - (SELECT count(*) FROM audit_entries WHERE {}{})", range, bound);
      if (c_.createdAfter) params.emplace_back(models::StoredTimeText(*c_.createdAfter));
    };
    if (c_.createdAfter) {
      sql += " - (SELECT count(*) FROM audit_entries WHERE created IS NULL OR created > ?)";
      params.emplace_back(models::StoredTimeText(*c_.createdAfter));
      bound = " AND created <= ?";
    }
    // Every value that is no NULL and none of the list's lies in one of these ranges
    // (SQLite orders numbers before texts and blobs after them).
    less(fmt::format("{} IS NULL", col->name));
    for (size_t i = 0; i <= values.size(); ++i) {
      if (i == 0) {
        params.emplace_back(values[i]);
        less(fmt::format("{} < ?", col->name));
      } else if (i == values.size()) {
        params.emplace_back(values[i - 1]);
        less(fmt::format("{} > ?", col->name));
      } else {
        params.emplace_back(values[i - 1]);
        params.emplace_back(values[i]);
        less(fmt::format("{0} > ? AND {0} < ?", col->name));
      }
    }
    auto n = QueryInt(db_, sql, params);
    if (!n) return Fail(n.error());
    return std::optional(*n);
  }

  // Rows the table spans by id (an upper bound of its count; ids are never reused).
  Result<int64_t> Span() {
    if (!span_) {
      auto n = QueryInt(db_, "SELECT (SELECT max(id) FROM audit_entries) - (SELECT min(id) FROM audit_entries) + 1",
                        {});
      if (!n) return Fail(n.error());
      span_ = *n;
    }
    return *span_;
  }

  // Records visited before the window is full when a walk in order meets matches
  // spread evenly.
  Result<int64_t> WalkVisits() {
    auto span = Span();
    if (!span) return Fail(span.error());
    const __int128 v = (static_cast<__int128>(window_.offset) + window_.limit) * *span / std::max<int64_t>(total_, 1);
    return static_cast<int64_t>(std::min<__int128>(v, INT64_MAX));
  }

  // How conditions that no one index covers (a keyword, or several filter columns)
  // find their matches: through the index of the filter column that narrows them most,
  // counted on that index alone, or, when even that leaves many records to read, by
  // reading the table in order (a sequential read costs a fraction of a random one).
  struct Access {
    std::string from;    // the table as the statements name it
    bool table = false;  // read in order, no filter index
    const FilterColumn* column = nullptr;  // the filter index, when one is used
  };
  // The records that one filter of the selection leaves on its own (with the snapshot
  // bound), through that filter's index, counted only up to `cap`: as far as it matters.
  Result<int64_t> CountAlone(const FilterColumn& f, int64_t cap) const {
    Criteria alone;
    alone.*(f.values) = c_.*(f.values);
    alone.createdAfter = c_.createdAfter;
    std::vector<Param> params;
    const std::string where = WhereOf(alone, params);
    params.emplace_back(cap);
    return QueryInt(
        db_, fmt::format("SELECT count(*) FROM (SELECT 1 FROM audit_entries INDEXED BY {}{} LIMIT ?)", f.index, where),
        params);
  }

  Result<Access> ChooseAccess() {
    Access best{" NOT INDEXED", true, nullptr};
    auto span = Span();
    if (!span) return Fail(span.error());
    // A random read costs about as much as eight records read in order.
    int64_t fewest = *span / 8;
    for (const auto& f : kFilters) {
      if ((c_.*(f.values)).empty()) continue;
      auto n = CountAlone(f, fewest + 1);
      if (!n) return Fail(n.error());
      if (*n <= fewest) {
        fewest = *n;
        best = Access{fmt::format(" INDEXED BY {}", f.index), false, &f};
      }
    }
    return best;
  }

  // The records whose message holds a keyword, as the index finds them, joined with
  // the other conditions: " FROM ... CROSS JOIN audit_entries ON id = rid WHERE ...",
  // its values appended to `params`.
  // With `with_tail`, the tail's records whose message holds a keyword are joined too.
  std::string SearchMatches(std::vector<Param>& params, bool with_tail = false) const {
    params.emplace_back(*search_);
    std::string tail;
    if (with_tail && tail_) {
      Criteria keywords;
      keywords.messages = c_.messages;
      tail = fmt::format(" UNION ALL SELECT id FROM audit_entries{} AND id > ?", WhereOf(keywords, params));
      params.emplace_back(tail_above_);
    }
    Criteria rest = c_;
    rest.messages.clear();
    // The index's rowids first: the table is read only at the matches.
    return fmt::format(" (SELECT rowid AS rid FROM {0} WHERE {0} MATCH ?{1}) CROSS JOIN audit_entries ON id = rid{2}",
                       kSearchTable, tail, WhereOf(rest, params));
  }

  // The conditions of the selection on the records of the tail, with " WHERE".
  std::string TailWhere(std::vector<Param>& params) const {
    std::string where = WhereOf(c_, params);
    where += where.empty() ? " WHERE id > ?" : " AND id > ?";
    params.emplace_back(tail_above_);
    return where;
  }

  // A keyword found through the index, in creation-time or id order. Few candidates
  // of the index's cheaper query: each checked, counted and sorted in one statement.
  // Else, where id order is the selection's order, the index's matches in that order:
  // the page straight from it and the total counted in it when the keyword is the only
  // condition, or each match checked against the other conditions in one pass that
  // counts them and keeps the page. Else the index's total, then a walk in order or
  // the matches sorted (SortedSearch).
  Status Searched() {
    const bool by_id = c_.orderBy == "id";
    // Another filter that leaves few records: its index range, each record's message
    // checked (Plain).
    auto most = MostLookups();
    if (!most) return Fail(most.error());
    for (const auto& f : kFilters) {
      if ((c_.*(f.values)).empty()) continue;
      auto n = CountAlone(f, *most + 1);
      if (!n) return Fail(n.error());
      if (*n <= *most) {
        search_.reset();
        return Plain();
      }
    }
    auto ordered = InCreationOrder();
    if (!ordered) return Fail(ordered.error());
    if (!by_id && !*ordered) return SortedSearch();

    Criteria rest = c_;
    rest.messages.clear();
    // In creation order the snapshot bound is an id: the records from the first one
    // created after it on are left out.
    std::optional<int64_t> below;
    if (c_.createdAfter && *ordered) {
      rest.createdAfter.reset();
      auto first_after = QueryInt(
          db_, fmt::format("SELECT coalesce(min(id), 0) FROM audit_entries INDEXED BY {} WHERE created > ?",
                           kCreatedIndex),
          {models::StoredTimeText(*c_.createdAfter)});
      if (!first_after) return Fail(first_after.error());
      if (*first_after > 0) below = *first_after;
    }
    std::vector<Param> params{*search_};
    std::string matched = fmt::format("{0} WHERE {0} MATCH ?", kSearchTable);
    if (below) {
      matched += " AND rowid < ?";
      params.emplace_back(*below);
    }
    const std::string where = WhereOf(rest, params);
    if (where.empty()) {
      if (!o_.total && !o_.tail && !tail_) {
        return Emit(fmt::format("{} WHERE id IN (SELECT rowid FROM {} ORDER BY rowid{}{}){}", kSelect, matched, dir_,
                                window_.Clause(params), OrderOf(c_.orderBy)),
                    params);
      }
      return IndexPass(fmt::format("SELECT rowid FROM {} ORDER BY rowid", matched), params);
    }
    // The index's matches in order, each looked up for the other conditions.
    if (!o_.total && !o_.tail && !tail_) {
      return Counted(
          fmt::format("{} (SELECT rowid AS rid FROM {}) CROSS JOIN audit_entries ON id = rid{} ORDER BY rid{}",
                      kSelectJoined, matched, where, dir_),
          params);
    }
    // Counted by their ids alone: only the window's records are read whole.
    return IndexPass(
        fmt::format("SELECT rid FROM (SELECT rowid AS rid FROM {}) CROSS JOIN audit_entries ON id = rid{} ORDER BY rid",
                    matched, where),
        params);
  }

  // The candidates of the index's cheaper query, when there are few: checked against
  // every condition and sorted by SQLite, counted and paged by Counted (without a
  // limit, counted by a statement of their own first, so that no more than one record
  // is held at a time). False when there are too many to check one by one.
  Result<bool> FewCandidates() {
    auto rare = RareTermsQuery(db_, c_.messages, newest_ - kTrigramSample);
    if (!rare) return Fail(rare.error());
    if (!*rare) return false;
    rare_ = std::move(*rare);
    auto most = MostLookups();
    if (!most) return Fail(most.error());
    auto n = QueryInt(db_,
                      fmt::format("SELECT count(*) FROM (SELECT 1 FROM {0} WHERE {0} MATCH ? LIMIT ?)", kSearchTable),
                      {rare_->query, *most + 1});
    if (!n) return Fail(n.error());
    if (*n > *most) return false;
    std::vector<Param> params{rare_->query};
    if (tail_) params.emplace_back(tail_above_);
    const std::string where = WhereOf(c_, params);
    // The tail's records are candidates too.
    const std::string candidates =
        fmt::format("(SELECT rowid AS rid FROM {0} WHERE {0} MATCH ?{1}) CROSS JOIN audit_entries ON id = rid{2}",
                    kSearchTable, tail_ ? " UNION ALL SELECT id FROM audit_entries WHERE id > ?" : "", where);
    const std::string select = fmt::format("{} {}{}", kSelectJoined, candidates, OrderOf(c_.orderBy));
    if (!window_.paged() && (o_.total || o_.tail)) {
      auto total = QueryInt(db_, "SELECT count(*) FROM " + candidates, params);
      if (!total) return Fail(total.error());
      if (auto st = Total(*total); !st) return Fail(st.error());
      if (auto st = Emit(select, params); !st) return Fail(st.error());
      return true;
    }
    if (auto st = Counted(select, params); !st) return Fail(st.error());
    return true;
  }

  // Whether the index's phrases cost less than reading every record with its message
  // checked. A phrase reads the list of each trigram of its keyword, looked for in
  // every segment of the index, and its entries; a read of the records checks each
  // keyword in every message. Their lengths are known from RareTermsQuery's probes of
  // the newest records.
  Result<bool> PhrasesCostLess() {
    if (!rare_) return true;
    auto span = Span();
    if (!span) return Fail(span.error());
    auto segments = IndexSegments(db_);
    if (!segments) return Fail(segments.error());
    const int64_t sample = std::clamp<int64_t>(newest_ - std::max<int64_t>(newest_ - kTrigramSample, 0), 1, *span);
    const __int128 lists = static_cast<__int128>(rare_->phrase_terms) * std::max<int64_t>(*segments, 1) * kSeekRecords;
    const __int128 entries = static_cast<__int128>(rare_->recent_entries) * *span / sample / kEntriesPerRecord;
    const __int128 scan =
        static_cast<__int128>(*span) * (kLikesPerRecord + static_cast<int64_t>(c_.messages.size())) / kLikesPerRecord;
    return lists + entries <= scan;
  }

  // The records a keyword's selection looks up one by one rather than read the index's
  // phrases. A lookup costs about as much as reading a few entries of every list of
  // the index: in a small table the phrases soon cost less.
  Result<int64_t> MostLookups() {
    auto span = Span();
    if (!span) return Fail(span.error());
    return std::min(kMaxCandidates, *span / kEntriesPerLookup);
  }

  // Whether the records' id order is their creation order: the bound says so for the
  // records up to the keyword index's tail (CreateOrderBound); the tail's records,
  // checked for the bound only as they are indexed, are checked here.
  Result<bool> InCreationOrder() {
    auto n = QueryInt(db_,
                      "SELECT (SELECT unordered_to FROM audit_order) < "
                      "coalesce((SELECT min(id) FROM audit_entries), 9223372036854775807)",
                      {});
    if (!n) return Fail(n.error());
    if (*n == 0 || !tail_) return *n != 0;
    auto out_of_order = NewestOutOfOrder(db_, tail_above_);
    if (!out_of_order) return Fail(out_of_order.error());
    return *out_of_order == 0;
  }

  // The selection's order as a clause: by id, by creation time, or by a column and
  // then newest first.
  std::string OrderOf(std::string_view order_by) const {
    if (const FilterColumn* col = OrderColumn(order_by)) {
      return fmt::format(" ORDER BY {}{}, created DESC, id DESC", col->name, dir_);
    }
    return order_by == "id" ? fmt::format(" ORDER BY id{}", dir_) : fmt::format(" ORDER BY created{0}, id{0}", dir_);
  }

  // Hands the total on (when asked for) and places the window of a tail.
  Status Total(int64_t n) {
    total_ = n;
    if (o_.total) {
      if (auto st = on_total_(n); !st) return st;
    }
    if (o_.tail && window_.paged()) window_.offset = std::max<int64_t>(0, n - window_.limit);
    return {};
  }

  // Keeps in `kept` what `make` gives for the n-th row of the selection's order when
  // the row is in the window (for a tail, the last `limit` rows so far); unpaged, every
  // row.
  template <typename T, typename Make>
  void KeepRow(std::deque<T>& kept, int64_t n, bool paged, Make make) const {
    if (o_.tail) {
      kept.push_back(make());
      if (paged && std::ssize(kept) > window_.limit) kept.pop_front();
    } else if (!paged || (n >= window_.offset && n - window_.offset < window_.limit)) {
      kept.push_back(make());
    }
  }

  // Steps through every row of `st`, counting them, and keeps in `kept` what `read`
  // makes of the rows of the window (KeepRow). Returns the count.
  template <typename T, typename Read>
  Result<int64_t> KeepWindow(Statement& st, std::deque<T>& kept, bool paged, Read read) const {
    int64_t n = 0;
    for (;; ++n) {
      auto row = st.Step();
      if (!row) return Fail(row.error());
      if (!*row) return n;
      KeepRow(kept, n, paged, [&] { return read(st); });
    }
  }

  // Every record of the selection in its order from one statement: counted to the
  // last, the window's kept and handed on after the total. Without a total to give,
  // the statement stops at the window's end.
  Status Counted(const std::string& sql, std::vector<Param> params) {
    if (!o_.total && !o_.tail) return Emit(sql + window_.Clause(params), params);
    auto st = PrepareWith(db_, sql, params);
    if (!st) return Fail(st.error());
    std::deque<models::AuditEntry> kept;
    auto n = KeepWindow(*st, kept, window_.paged(), [](auto& row) { return EntryOf(row); });
    if (!n) return Fail(n.error());
    if (auto r = Total(*n); !r) return r;
    for (const auto& e : kept) {
      if (auto r = on_record_(e); !r) return r;
    }
    return {};
  }

  // The index's matches in id order, and the tail's, ids alone, in one pass: counted
  // to the last, the window's ids kept; then the window's records in the selection's
  // order, each by its id. `sql` ends in its ORDER BY. The index reads its lists
  // backwards at a cost, so a newest-first window near the start is kept from an
  // ascending pass: the last ids up to its end, turned round.
  Status IndexPass(const std::string& sql, const std::vector<Param>& params) {
    const bool turned = c_.descending && (o_.tail || window_.offset <= kMaxTurnedOffset);
    const bool ascending = turned || !c_.descending;
    // The tail's ids lie above the index's: read after them in ascending order.
    std::vector<std::pair<std::string, std::vector<Param>>> passes{{ascending ? sql : sql + " DESC", params}};
    if (tail_) {
      std::vector<Param> tail_params;
      const std::string tail = "SELECT id FROM audit_entries" + TailWhere(tail_params) + " ORDER BY id";
      passes.emplace(ascending ? passes.end() : passes.begin(), ascending ? tail : tail + " DESC",
                     std::move(tail_params));
    }
    // Turned round, a tail newest first is the oldest `limit` ids, a window the last
    // offset + limit ones without the newest `offset`.
    const size_t keep = static_cast<size_t>(window_.limit + (o_.tail ? 0 : window_.offset));
    std::deque<int64_t> kept;
    int64_t i = 0;
    for (const auto& [text, values] : passes) {
      auto st = PrepareWith(db_, text, values);
      if (!st) return Fail(st.error());
      for (;; ++i) {
        auto row = st->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        const int64_t id = st->ColumnInt64(0);
        if (turned) {
          if (o_.tail && kept.size() == keep) continue;
          kept.push_back(id);
          if (kept.size() > keep) kept.pop_front();
        } else {
          KeepRow(kept, i, true, [id] { return id; });
        }
      }
    }
    if (turned) {
      std::reverse(kept.begin(), kept.end());
      if (!o_.tail) kept.erase(kept.begin(), kept.begin() + std::min<int64_t>(window_.offset, std::ssize(kept)));
    }
    if (auto r = Total(i); !r) return r;
    auto one = PrepareRecordById(db_);
    if (!one) return Fail(one.error());
    for (int64_t id : kept) {
      one->Reset();
      one->Bind(1, id);
      auto row = one->Step();
      if (!row) return Fail(row.error());
      if (!*row) continue;  // the index holds no id the table lacks
      if (auto r = on_record_(EntryOf(*one)); !r) return r;
    }
    return {};
  }

  // A keyword found through the index, in creation-time order where id order differs
  // from it: when its matches are dense enough, a walk in that order that checks each
  // record fills the page soon; else the index's matches are looked up and only they
  // are sorted.
  Status SortedSearch() {
    auto nonempty = Count(true, "", "", {});
    if (!nonempty) return Fail(nonempty.error());
    if (!*nonempty) return {};
    const bool by_id = c_.orderBy == "id";
    const std::string order = OrderOf(c_.orderBy);
    auto visits = WalkVisits();
    if (!visits) return Fail(visits.error());
    std::vector<Param> params;
    if (*visits <= kWalkPerMatch * total_) {
      const std::string where = WhereOf(c_, params);
      const std::string from = by_id ? std::string(" NOT INDEXED") : fmt::format(" INDEXED BY {}", kCreatedIndex);
      return Emit(fmt::format("{}{}{}{}", kSelect, from, where, order) + window_.Clause(params), params);
    }
    const std::string matches = SearchMatches(params, true);
    return Emit(fmt::format("{} WHERE id IN (SELECT id FROM{}{}{}){}", kSelect, matches, order,
                            window_.Clause(params), order),
                params);
  }

  // The caller's hook, once, before a scan (ReadOptions::before_scan).
  Status Scanning() {
    if (scanning_ || !o_.before_scan) return {};
    scanning_ = true;
    return o_.before_scan();
  }

  Status Emit(const std::string& sql, const std::vector<Param>& params) {
    auto n = EachRecord(db_, sql, params, on_record_);
    if (!n) return Fail(n.error());
    return {};
  }

  // Orders by creation time or id: one statement for the page.
  Status Plain() {
    std::vector<Param> params;
    const std::string where = WhereOf(c_, params);
    const bool has_cond = !where.empty();
    const bool by_id = c_.orderBy == "id";
    const FilterColumn* order_col = OrderColumn(c_.orderBy);
    const size_t columns = ColumnFilters();
    Access access;
    if (has_cond && (!c_.messages.empty() || columns >= 2)) {
      auto chosen = ChooseAccess();
      if (!chosen) return Fail(chosen.error());
      access = *chosen;
      // Even its count reads the table.
      if (access.table) {
        if (auto st = Scanning(); !st) return st;
      }
    }
    auto nonempty = Count(has_cond && window_.paged(), access.from, where, params);
    if (!nonempty) return Fail(nonempty.error());
    if (!*nonempty) return {};

    std::string order;
    if (order_col != nullptr) {
      // Values the walk cannot take (see GroupValues): SQLite sorts.
      order = fmt::format(" ORDER BY {}{}, created DESC, id DESC", order_col->name, dir_);
    } else if (by_id) {
      order = fmt::format(" ORDER BY id{}", dir_);
    } else {
      order = fmt::format(" ORDER BY created{0}, id{0}", dir_);
    }
    std::string from = access.from;
    std::vector<Param> page_params = params;
    const bool table = access.table;

    if (order_col == nullptr && by_id && has_cond) {
      // The table's id order, unless matches are so sparse that sorting the ids of an
      // index range reads less.
      bool walk = !window_.paged() || table;
      if (!walk) {
        auto visits = WalkVisits();
        if (!visits) return Fail(visits.error());
        walk = *visits <= 2 * total_;
      }
      if (walk && !table && !window_.paged()) {
        // The whole table in id order, each record's condition checked.
        if (auto st = Scanning(); !st) return st;
      }
      if (!walk) {
        // Only the ids of the filter's index range are sorted ("+id" keeps SQLite from
        // taking the table's id order instead), then the page's rows are read.
        const std::string sql =
            fmt::format("{} WHERE id IN (SELECT id FROM audit_entries{}{} ORDER BY +id{}{}){}", kSelect, access.from,
                        where, dir_, window_.Clause(page_params), order);
        return Emit(sql, page_params);
      }
      from = " NOT INDEXED";
    } else if (order_col == nullptr && !by_id && table) {
      // Matches found only by reading records: newest first along the creation-time
      // index while they are dense enough to fill the page soon, else one pass over
      // the table that keeps only the page's ids.
      bool walk = !window_.paged();
      if (!walk) {
        auto visits = WalkVisits();
        if (!visits) return Fail(visits.error());
        auto span = Span();
        if (!span) return Fail(span.error());
        walk = *visits <= *span / 4;
      }
      if (!walk) {
        const std::string sql =
            fmt::format("{} WHERE id IN (SELECT id FROM audit_entries NOT INDEXED{}{}{}){}", kSelect, where, order,
                        window_.Clause(page_params), order);
        return Emit(sql, page_params);
      }
      from = fmt::format(" INDEXED BY {}", kCreatedIndex);
    } else if (order_col == nullptr && !by_id && columns > 0 && !window_.paged()) {
      // Without a limit nothing may be sorted: a column with one value gives its index
      // range in order, else the creation-time index is walked.
      from = fmt::format(" INDEXED BY {}", kCreatedIndex);
      for (const auto& f : kFilters) {
        const auto& values = c_.*(f.values);
        if (!values.empty() && std::all_of(values.begin(), values.end(),
                                           [&](const std::string& v) { return v == values.front(); })) {
          from = fmt::format(" INDEXED BY {}", f.index);
          break;
        }
      }
    }
    if (order_col == nullptr && !by_id && !table && columns > 0 && window_.paged()) {
      // Several values of the filter column that leads: their index ranges, each in
      // order, merged (only ids and times), then the page's rows are read.
      const FilterColumn* lead = access.column;
      for (const auto& f : kFilters) {
        if (lead == nullptr && !(c_.*(f.values)).empty()) lead = &f;
      }
      std::vector<GroupValue> values;
      for (const auto& v : c_.*(lead->values)) values.emplace_back(v);
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      // What one range binds; the merge binds it once per value.
      std::vector<Param> arm_params;
      if (!values.empty()) WhereOf(c_, arm_params, Fixed{lead, &values.front()});
      if (values.size() > 1 && values.size() <= kMaxCompoundSelects &&
          values.size() * arm_params.size() <= kMaxMergeParams) {
        std::vector<Param> merge_params;
        std::string arms;
        for (const auto& v : values) {
          if (!arms.empty()) arms += " UNION ALL ";
          arms += fmt::format("SELECT id, created FROM audit_entries INDEXED BY {}{}", lead->index,
                              WhereOf(c_, merge_params, Fixed{lead, &v}));
        }
        const std::string sql = fmt::format("{} WHERE id IN (SELECT id FROM ({}{}{})){}", kSelect, arms, order,
                                            window_.Clause(merge_params), order);
        return Emit(sql, merge_params);
      }
      if (access.column != nullptr) from = access.from;
    }
    const std::string sql = fmt::format("{}{}{}{}", kSelect, from, where, order);
    return Emit(sql + window_.Clause(page_params), page_params);
  }

  // The values of the order column in ascending order (NULL first) whose records the
  // selection may hold; nullopt when they can't be walked (a value that is not a text,
  // or too many of them).
  Result<std::optional<std::vector<GroupValue>>> GroupValues(const FilterColumn& col) {
    std::vector<GroupValue> values;
    const auto& listed = c_.*(col.values);
    if (!listed.empty()) {
      for (const auto& v : listed) values.emplace_back(v);
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      if (values.size() > kMaxGroups) return std::optional<std::vector<GroupValue>>();
      return std::optional(std::move(values));
    }
    auto has_null = QueryInt(db_, fmt::format("SELECT count(*) FROM (SELECT 1 FROM audit_entries WHERE {} IS NULL LIMIT 1)",
                                              col.name),
                             {});
    if (!has_null) return Fail(has_null.error());
    if (*has_null != 0) values.emplace_back(std::nullopt);
    // A skip scan of the column's index: each step seeks past the value before.
    auto first = db_.Prepare(
        fmt::format("SELECT {0}, typeof({0}) FROM audit_entries WHERE {0} IS NOT NULL ORDER BY {0} LIMIT 1", col.name));
    auto next = db_.Prepare(
        fmt::format("SELECT {0}, typeof({0}) FROM audit_entries WHERE {0} > ? ORDER BY {0} LIMIT 1", col.name));
    if (!first) return Fail(first.error());
    if (!next) return Fail(next.error());
    Statement* step = &*first;
    for (;;) {
      auto row = step->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      if (step->ColumnText(1) != "text" || values.size() >= kMaxGroups) return std::optional<std::vector<GroupValue>>();
      values.emplace_back(step->ColumnText(0));
      next->Reset();
      next->Bind(1, *values.back());
      step = &*next;
    }
    return std::optional(std::move(values));
  }

  // Orders by a column: one index range per value, newest first within it. Groups
  // before the window are counted to be skipped.
  Status GroupWalk(const FilterColumn& col, std::vector<GroupValue> values) {
    // The ranges' messages are each checked against the keywords.
    if (!c_.messages.empty()) {
      if (auto st = Scanning(); !st) return st;
    }
    if (c_.descending) std::reverse(values.begin(), values.end());
    std::vector<Param> all_params;
    const std::string where = WhereOf(c_, all_params);
    auto nonempty = Count(false, "", where, all_params);
    if (!nonempty) return Fail(nonempty.error());
    if (!*nonempty) return {};
    int64_t skip = window_.offset;
    int64_t left = window_.limit;
    for (const auto& value : values) {
      if (window_.paged() && left == 0) break;
      std::vector<Param> params;
      const std::string group_where = WhereOf(c_, params, Fixed{&col, &value});
      if (window_.paged() && skip > 0) {
        // Counted only as far as the skip reaches: a larger group holds the window's start.
        std::vector<Param> count_params = params;
        count_params.emplace_back(skip + 1);
        auto n = QueryInt(db_, "SELECT count(*) FROM (SELECT 1 FROM audit_entries" + group_where + " LIMIT ?)",
                          count_params);
        if (!n) return Fail(n.error());
        if (skip >= *n) {
          skip -= *n;
          continue;
        }
      }
      std::string sql = std::string(kSelect) + group_where + " ORDER BY created DESC, id DESC";
      if (window_.paged()) sql += Window{skip, left}.Clause(params);
      auto n = EachRecord(db_, sql, params, on_record_);
      if (!n) return Fail(n.error());
      left -= *n;
      skip = 0;
    }
    return {};
  }

  Sqlite& db_;
  Criteria c_;  // the criteria, less the conditions that leave no record out
  const ReadOptions o_;
  const std::function<Status(int64_t)>& on_total_;
  const RecordFn& on_record_;
  Window window_;
  std::string dir_;
  int64_t total_ = 0;
  std::optional<int64_t> span_;
  // The keyword index's query, when it answers the keywords.
  std::optional<std::string> search_;
  // Its cheaper query, and what the probes that chose it found.
  std::optional<RareTerms> rare_;
  // With the keyword index: the newest id, and records above tail_above_ wait outside
  // the index (tail_: there are some).
  int64_t newest_ = 0;
  int64_t tail_above_ = 0;
  bool tail_ = false;
  bool scanning_ = false;  // before_scan was called
};

}  // namespace

const std::vector<std::string>& IndexStatements() {
  static const std::vector<std::string> kStatements = [] {
    // Selections by time and the listing order.
    std::vector<std::string> s = {
        fmt::format("CREATE INDEX IF NOT EXISTS `{}` ON `audit_entries`(`created`)", kCreatedIndex)};
    for (const auto& f : kFilters) {
      s.push_back(fmt::format("CREATE INDEX IF NOT EXISTS `{}` ON `audit_entries`(`{}`,`created`)", f.index, f.name));
    }
    return s;
  }();
  return kStatements;
}

namespace {

// The newest id that a record of a smaller id follows in creation order, or that has no
// creation time (0: none): the creation-time index read newest first, each record
// compared with the smallest id of the records created strictly later.
Result<int64_t> UnorderedBound(Sqlite& db) {
  auto scan = db.Prepare(fmt::format("SELECT id, typeof(created), created FROM audit_entries INDEXED BY {} "
                                     "ORDER BY created DESC, id DESC",
                                     kCreatedIndex));
  if (!scan) return Fail(scan.error());
  int64_t later = INT64_MAX;  // smallest id of the records created after the current time
  int64_t same = INT64_MAX;   // smallest id of the records of the current time
  std::optional<std::pair<std::string, std::string>> current;
  int64_t bound = 0;
  for (;;) {
    auto row = scan->Step();
    if (!row) return Fail(row.error());
    if (!*row) return bound;
    const int64_t id = scan->ColumnInt64(0);
    std::pair<std::string, std::string> time{scan->ColumnText(1), scan->ColumnText(2)};
    if (time != current) {
      later = std::min(later, same);
      same = INT64_MAX;
      current = std::move(time);
    }
    if (later < id || current->first == "null") bound = std::max(bound, id);
    same = std::min(same, id);
  }
}

}  // namespace

Status CreateOrderBound(Sqlite& db) {
  auto exists = QueryInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'audit_order'", {});
  if (!exists) return Fail(exists.error());
  if (*exists == 0) {
    auto bound = UnorderedBound(db);
    if (!bound) return Fail(bound.error());
    if (auto st = db.Exec("CREATE TABLE `audit_order` (`unordered_to` integer NOT NULL)"); !st) return st;
    if (auto st = db.Run("INSERT INTO `audit_order` VALUES (?)", *bound); !st) return st;
  }
  // New records are checked with the keyword index's tail (RaiseOrderBound): a trigger
  // on inserts, which an earlier build had, makes SQLite keep a statement journal for
  // every insert, which cost the writer more than the records themselves.
  if (auto st = db.Exec("DROP TRIGGER IF EXISTS `audit_order_insert`"); !st) return st;
  // An update of an id or a creation time may disturb any record: the bound then
  // covers every id there is.
  return db.Exec(
      "CREATE TRIGGER IF NOT EXISTS `audit_order_update` AFTER UPDATE OF id, created ON audit_entries BEGIN "
      "UPDATE audit_order SET unordered_to = max(unordered_to, (SELECT max(id) FROM audit_entries)); END");
}

Result<int64_t> NewestOutOfOrder(Sqlite& db, int64_t above) {
  // The newest creation time at or below `above` is read from the top of the
  // creation-time index, past the few records above it.
  return QueryInt(db,
                  fmt::format("SELECT coalesce(max(id), 0) FROM (SELECT id, created, max(created) OVER "
                              "(ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before "
                              "FROM audit_entries WHERE id > ?1) WHERE created IS NULL OR created < before "
                              "OR created < (SELECT created FROM audit_entries INDEXED BY {} WHERE id <= ?1 "
                              "ORDER BY created DESC LIMIT 1)",
                              kCreatedIndex),
                  {above});
}

Status RaiseOrderBound(Sqlite& db, int64_t above) {
  auto newest = NewestOutOfOrder(db, above);
  if (!newest) return Fail(newest.error());
  if (*newest == 0) return {};
  return db.Run("UPDATE audit_order SET unordered_to = max(unordered_to, ?)", *newest);
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

Status ReadSelection(Sqlite& db, const Criteria& criteria, ReadOptions options,
                     const std::function<Status(int64_t total)>& on_total,
                     const std::function<Status(const models::AuditEntry&)>& on_record) {
  // One snapshot for the total and every statement of the page.
  if (auto st = db.Exec("BEGIN"); !st) return st;
  db.StopWhen(options.stop);
  Status result = Reader(db, criteria, options, on_total, on_record).Run();
  db.StopWhen({});
  if (db.InTransaction()) {
    // Ends a read: nothing to keep, so a failure to end it only matters on success.
    auto ended = db.Exec(result ? "COMMIT" : "ROLLBACK");
    if (result && !ended) result = ended;
  }
  return result;
}

Result<Statement> PrepareRecordById(Sqlite& db) { return db.Prepare(fmt::format("{} WHERE id = ?", kSelect)); }

Result<std::optional<models::AuditEntry>> RecordById(Statement& by_id, int64_t id) {
  by_id.Reset();
  by_id.Bind(1, id);
  auto row = by_id.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<models::AuditEntry>();
  return std::optional(EntryOf(by_id));
}

}  // namespace orvel::edge::audit::db
