// The audit component on a real socket below a temporary root, driven over HTTP.
#include "orvel-edge/pkg/logging/audit/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "common/unix_http_client.h"
#include "orvel-edge/internal/bootstrap/bootstrap.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "common/tar/archive.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/lib/web/server.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/logging/audit/criteria.h"
#include "orvel-edge/pkg/logging/audit/export.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::audit {
namespace {

using namespace std::chrono_literals;
using web::testutil::ConnectRaw;
using web::testutil::SendRaw;
using web::testutil::StreamReader;
using testutil::WaitFor;
using nlohmann::json;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The events of a stream's text: (event id, record).
std::vector<std::pair<uint64_t, json>> Events(const std::string& body) {
  std::vector<std::pair<uint64_t, json>> out;
  size_t at = 0;
  while ((at = body.find("id:", at)) != std::string::npos) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string frame = body.substr(at, end - at);
    size_t data = frame.find("\ndata:");
    EXPECT_NE(frame.find("\nevent:message\n"), std::string::npos) << frame;
    out.emplace_back(std::stoull(frame.substr(3)), json::parse(frame.substr(data + 6)));
    at = end;
  }
  return out;
}

// Records in CSV as a reader of the format sees them.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (quoted) {
      if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        rows.back().back() += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      rows.back().emplace_back();
    } else if (ch == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += ch;
    }
  }
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

class AuditServiceTest : public ::testing::Test {
 protected:
  explicit AuditServiceTest(size_t client_buffer = HubClient::kBuffer,
                            const std::function<void(db::AuditDb::Options&)>& tune = {}) {
    edgef::CreateFixedDirs();  // as the program does at start
    dev_.WriteFile("/etc/timezone", "Asia/Taipei\n");
    db::AuditDb::Options o;
    if (tune) tune(o);
    o.scheduler = &sched_;
    o.max_size_mb = [] { return std::optional<int64_t>(1000); };
    o.now = [this] {
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
             std::chrono::hours(24 * days_back_.load());
    };
    db_ = std::make_unique<db::AuditDb>(std::move(o));
    opts_.db = db_.get();
    opts_.scheduler = &sched_;
    opts_.ping_period = 300ms;
    opts_.client_buffer = client_buffer;
  }

  ~AuditServiceTest() override {
    std::error_code ec;
    std::filesystem::remove_all(edgef::TempRoot(), ec);
  }

  void SetUp() override { Start(); }
  void TearDown() override { (void)svc_->Stop(); }

  // A fresh component on a fresh router, as a new process would have.
  void Start() {
    if (svc_) (void)svc_->Stop();
    svc_.reset();
    boot_ = std::make_unique<bootstrap::BootstrapImpl>();
    svc_ = std::make_unique<Audit>(*boot_, opts_);
    ASSERT_TRUE(svc_->Start());
  }

  HttpResponse Do(std::string method, std::string path, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req{.method = std::move(method), .url = "http://_" + path, .headers = std::move(headers),
                    .body = std::move(body), .timeout = 30s};
    auto r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }

  void Post(std::string_view id, std::string_view message, std::string_view source = "System",
            std::string_view detail = "") {
    json body = {{"auditId", id}, {"source", source}, {"sourceIp", "10.0.0.9"}, {"message", message},
                 {"detail", detail}};
    HttpResponse r = Do("POST", "/audits", body.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"data":"ok"})");
  }

  json List(std::string query = "") {
    HttpResponse r = Do("GET", "/audits" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  static std::vector<std::string> Messages(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list["data"]) out.push_back(e["message"]);
    return out;
  }

  SimDevice dev_;
  std::atomic<int> days_back_{0};
  scheduler::Scheduler sched_;
  std::unique_ptr<db::AuditDb> db_;
  std::unique_ptr<bootstrap::BootstrapImpl> boot_;
  Audit::Options opts_;
  std::unique_ptr<Audit> svc_;
  UnixHttpClient client_{dev_.Path("/run/orvel-edge/audit.sock")};
};

TEST_F(AuditServiceTest, AuditSocketIsServedWithMode0644) {
  struct stat st{};
  ASSERT_EQ(::stat(dev_.Path("/run/orvel-edge/audit.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AuditServiceTest, PostRefusesWhatIsNotARecordOfTheCatalogue) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"auditId":"ZZ99","source":"System","message":"m"})", 400,
       "invalid input, err: the audit log isn't in audit profiles"},
      {R"({"auditId":"AA01","source":"System"})", 400,
       "invalid input, err: Key: 'PostEntry.Message' Error:Field validation for 'Message' failed on the 'required' tag"},
      {R"({"auditId":"AA01",)", 400, "invalid input, err: "},
      {R"(["AA01"])", 400, "invalid input, err: "},
  };
  for (const Case& c : cases) {
    HttpResponse r = Do("POST", "/audits", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["error"]["code"], c.status);
    EXPECT_THAT(j["error"]["message"].get<std::string>(), ::testing::StartsWith(c.message)) << c.body;
  }
  EXPECT_EQ(List()["total"], 0);
}

TEST_F(AuditServiceTest, ListPagesNewestFirstAndSetsTheSnapshotCookie) {
  for (int i = 1; i <= 5; ++i) Post("AA04", "Account u" + std::to_string(i) + " be created.");
  HttpResponse r = Do("GET", "/audits");
  ASSERT_EQ(r.status, 200);
  json list = json::parse(r.body);
  EXPECT_EQ(list["count"], 5);
  EXPECT_EQ(list["total"], 5);
  EXPECT_EQ(list["limit"], 100);
  EXPECT_EQ(list["offset"], 0);
  EXPECT_THAT(Messages(list), ElementsAre("Account u5 be created.", "Account u4 be created.", "Account u3 be created.",
                                          "Account u2 be created.", "Account u1 be created."));
  const json& first = list["data"][0];
  EXPECT_EQ(first["category"], "Account and Access");
  EXPECT_EQ(first["name"], "accountCreate");
  EXPECT_EQ(first["severity"], "notice");
  EXPECT_EQ(first["sourceIp"], "10.0.0.9");
  // Shown in the device's zone.
  EXPECT_THAT(first["createdAt"].get<std::string>(), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]+)?\+08:00)"));
  EXPECT_THAT(r.Header("Set-Cookie"),
              MatchesRegex(R"(queryCreatedAfter=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}%3A[0-9]{2}%3A[0-9]{2}(Z|%2B[0-9]{2}%3A[0-9]{2}|-[0-9]{2}%3A[0-9]{2}); )"
                           R"(Path=/; Max-Age=3600; HttpOnly)"));

  json page = List("?limit=2&offset=1&sort=asc");
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(page["total"], 5);
  EXPECT_THAT(Messages(page), ElementsAre("Account u2 be created.", "Account u3 be created."));
  EXPECT_EQ(List("?limit=0&offset=3")["count"], 5);  // no limit: every record, offset ignored
  EXPECT_EQ(List("?limit=0")["limit"], 0);
}

TEST_F(AuditServiceTest, CookieDomainComesOnlyFromAValidHostName) {
  struct Case {
    std::string x_host, domain;  // "" domain: no attribute
  };
  const Case cases[] = {{"device.example.com", "; Domain=device.example.com"},
                        {"192.168.1.10", "; Domain=192.168.1.10"},
                        {"device.example.com:8443", ""},
                        {"a.com; Secure; SameSite=None", ""},
                        {"evil.com,x=y", ""},
                        {"", ""}};
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.x_host.empty()) h.push_back({"X-Host", c.x_host});
    HttpResponse r = Do("GET", "/audits", "", h);
    const std::string cookie = r.Header("Set-Cookie");
    EXPECT_THAT(cookie, HasSubstr("; Path=/" + c.domain + "; Max-Age=3600; HttpOnly")) << c.x_host;
    EXPECT_EQ(std::count(cookie.begin(), cookie.end(), ';'), c.domain.empty() ? 3 : 4) << cookie;
  }
}

TEST_F(AuditServiceTest, LaterPagesLeaveOutRecordsCreatedAfterTheFirstPage) {
  for (int i = 1; i <= 3; ++i) Post("AA04", "Account old" + std::to_string(i) + " be created.");
  // The bound has whole seconds: the first page is read in a later second than the
  // records it shows, the new records in a later one still.
  std::this_thread::sleep_for(1100ms);
  HttpResponse first = Do("GET", "/audits?limit=1");
  const std::string set = first.Header("Set-Cookie");
  const std::string cookie = set.substr(0, set.find(';'));
  std::this_thread::sleep_for(1100ms);
  Post("AA04", "Account new1 be created.");
  Post("AA04", "Account new2 be created.");

  HttpResponse second = Do("GET", "/audits?limit=1&offset=1", "", {{"Cookie", cookie}});
  json page = json::parse(second.body);
  EXPECT_EQ(page["total"], 3);
  EXPECT_THAT(Messages(page), ElementsAre("Account old2 be created."));
  EXPECT_EQ(second.Header("Set-Cookie"), "");  // only a first page sets it

  json unbounded = List("?limit=1&offset=1");
  EXPECT_EQ(unbounded["total"], 5);
  EXPECT_THAT(Messages(unbounded), ElementsAre("Account new1 be created."));
}

TEST_F(AuditServiceTest, CriteriaFilterAndOrder) {
  Post("AA04", "Account alice be created.", "alice");
  Post("AA10", "Account bob be locked.", "bob");
  Post("CI02", "Interface eth0 connected.", "System");
  Post("AA09", "Login fail.", "System");

  struct Case {
    std::string query;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"?severities=alert", {"Login fail.", "Account bob be locked."}},
      {"?severities=notice,alert&sort=asc",
       {"Account alice be created.", "Account bob be locked.", "Interface eth0 connected.", "Login fail."}},
      {"?sources=alice,%20bob", {"Account bob be locked.", "Account alice be created."}},
      {"?names=loginFailure", {"Login fail."}},
      {"?names=", {"Login fail.", "Interface eth0 connected.", "Account bob be locked.", "Account alice be created."}},
      {"?names=,", {}},
      {"?categories=Connection%20and%20Interface", {"Interface eth0 connected."}},
      {"?messages=ACCOUNT%20BOB", {"Account bob be locked."}},  // the list's match ignores case
      {"?messages=eth0,alice", {"Interface eth0 connected.", "Account alice be created."}},
      {"?order=name&sort=asc",
       {"Account alice be created.", "Account bob be locked.", "Interface eth0 connected.", "Login fail."}},
      {"?order=source;drop&sort=asc",  // not an order column: creation order
       {"Account alice be created.", "Account bob be locked.", "Interface eth0 connected.", "Login fail."}},
  };
  for (const Case& c : cases) EXPECT_EQ(Messages(List(c.query)), c.messages) << c.query;
}

TEST_F(AuditServiceTest, CriteriaRefusals) {
  struct Case {
    std::string query, message;
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  const Case cases[] = {
      {"?limit=-1", "Limit is not positive"},
      {"?limit=ten", "Could not parse limit"},
      {"?limit=99999999999999999999", "Could not parse limit"},
      {"?offset=-1", "Offset is not positive"},
      {"?offset=1x", "Could not parse offset '1x'"},
      {"?offset=2147483648", "Could not parse offset '2147483648'"},
      {"?severities=notice,urgent", "Invalid log severity 'urgent'"},
      {"?severities=notice,%20alert", "Invalid log severity ' alert'"},
      {"?severities=notice,alert,", "Invalid log severity ''"},
      {"?offset=1", "Could not parse queryCreatedAfter", {{"Cookie", "queryCreatedAfter=yesterday"}}},
      {"?offset=1&download", "Could not parse queryCreatedAfter", {{"Cookie", "queryCreatedAfter=%zz"}}},
      {"?monitor&severities=critical", "Invalid log severity 'critical'"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Do("GET", "/audits" + c.query, "", c.headers);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, json({{"error", {{"code", 400}, {"message", c.message}}}}).dump()) << c.query;
  }
}

// Every filter of a list, an export or a stream is bounded: beyond the bound the
// request is refused, naming it, before anything is written; at the bound it is
// answered whole.
TEST_F(AuditServiceTest, FilterBoundsAreRefusedAndAnswerWholeUpToThem) {
  Post("AA10", "Account bob be locked.", "bob");
  Post("AA04", "Account carol be created.", "carol");
  auto values = [](std::string first, size_t n, const std::string& filler) {
    std::string list = first;
    for (size_t i = 1; i < n; ++i) list += "," + filler + (filler == "notice" ? "" : std::to_string(i));
    return list;
  };
  const std::string long_keyword(kMaxKeywordChars, 'k');
  struct Case {
    std::string query, message;
  };
  const Case refused[] = {
      {"names=" + values("accountLock", 1001, "zz"), "too many values in names: at most 1000"},
      {"categories=" + values("Account", 1001, "zz"), "too many values in categories: at most 1000"},
      {"sources=" + values("bob", 1001, "zz"), "too many values in sources: at most 1000"},
      {"severities=" + values("alert", 1001, "notice"), "too many values in severities: at most 1000"},
      {"messages=" + values("bob", 33, "kw"), "too many keywords in messages: at most 32"},
      {"messages=bob," + long_keyword + "k", "a keyword in messages is longer than 256 characters"},
      {"messages=bob,lo%00cked", "a keyword in messages holds a NUL character"},
      {"messages=%00%00%00", "a keyword in messages holds a NUL character"},
  };
  for (const char* mode : {"", "&download", "&monitor&limit=5"}) {
    for (const Case& c : refused) {
      SCOPED_TRACE(fmt::format("{}{}", c.query.substr(0, 40), mode));
      HttpResponse r = Do("GET", "/audits?limit=1&" + c.query + mode);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, json({{"error", {{"code", 400}, {"message", "invalid input, err: " + c.message}}}}).dump());
    }
  }
  // At the bounds: whole answers.
  json list = List("?limit=1&names=" + values("accountLock", 1000, "zz") + "&sources=" + values("bob", 1000, "zz") +
                   "&severities=" + values("alert", 1000, "notice"));
  EXPECT_EQ(list["total"], 1);
  EXPECT_THAT(Messages(list), ElementsAre("Account bob be locked."));
  list = List("?limit=1&messages=" + values("CAROL", 32, long_keyword.substr(0, 250)));
  EXPECT_EQ(list["total"], 1);
  EXPECT_THAT(Messages(list), ElementsAre("Account carol be created."));
}

TEST_F(AuditServiceTest, ExportIsATarGzHoldingOneCsvWithStandardQuoting) {
  const std::string tricky = "Key \"k1\" (rsa, 2048)\nsecond line";
  Post("AA04", "Account plain be created.", "alice");
  Post("MA48", tricky, "bob", R"({"uri":"/security/keys"})");
  Post("AA10", " leading blank", "carol");

  HttpResponse r = Do("GET", "/audits?download&monitor&limit=1&offset=0");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/tar+gz");
  EXPECT_EQ(r.Header("Content-Description"), "File Transfer");
  // Made before it is sent, so it goes with its length; new at each request, so a part
  // of it is never asked for.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Transfer-Encoding"), "");
  EXPECT_EQ(r.Header("Accept-Ranges"), "");
  const std::string disposition = r.Header("Content-Disposition");
  ASSERT_THAT(disposition, MatchesRegex(R"re(attachment; filename="Audit-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}\.tar\.gz")re"));
  const std::string base = disposition.substr(22, disposition.size() - 22 - 8);

  testutil::ScratchDir out;
  const std::string archive = out / "export.tar.gz";
  std::ofstream(archive, std::ios::binary) << r.body;
  int fd = ::open(archive.c_str(), O_RDONLY);
  ASSERT_TRUE(tar::Untar(fd, out / "x", false, 0));
  ::close(fd);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(out / "x")) entries.push_back(e.path().filename());
  ASSERT_THAT(entries, ElementsAre(base + ".csv"));

  std::ifstream in(out / ("x/" + base + ".csv"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, ::testing::StartsWith("id,category,name,severity,message,detail,source,sourceIp,createdAt\n"));
  EXPECT_THAT(text, HasSubstr(R"(,"Key ""k1"" (rsa, 2048))" "\n" R"(second line","{""uri"":""/security/keys""}",bob,)"));
  auto rows = ParseCsv(text);
  ASSERT_EQ(rows.size(), 4u);  // every record, oldest first, whatever limit and offset say
  EXPECT_THAT(rows[1], ElementsAre("1", "Account and Access", "accountCreate", "notice", "Account plain be created.",
                                   "", "alice", "10.0.0.9", ::testing::_));
  EXPECT_EQ(rows[2][4], tricky);
  EXPECT_EQ(rows[2][5], R"({"uri":"/security/keys"})");
  EXPECT_EQ(rows[3][4], " leading blank");
  EXPECT_THAT(rows[3][8], MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+08:00)"));

  // The export is itself recorded, by the acting user, and its work files are gone.
  ASSERT_TRUE(WaitFor([&] { return List("?names=auditLogExport")["total"] == 1; }));
  EXPECT_EQ(List("?names=auditLogExport")["data"][0]["message"], "Audit log export success.");
  EXPECT_TRUE(WaitFor([] {
    std::error_code ec;
    return std::filesystem::is_empty(edgef::TempRoot() + "/audit", ec) || ec;
  }));
}

TEST_F(AuditServiceTest, ExportKeepsTheFiltersAndFailsCleanlyWithoutATimeZone) {
  Post("AA04", "Account a be created.");
  Post("AA10", "Account b be locked.");
  HttpResponse r = Do("GET", "/audits?download=1&severities=alert");
  ASSERT_EQ(r.status, 200);
  testutil::ScratchDir out;
  std::ofstream(out / "e.tar.gz", std::ios::binary) << r.body;
  int fd = ::open((out / "e.tar.gz").c_str(), O_RDONLY);
  ASSERT_TRUE(tar::Untar(fd, out / "x", false, 0));
  ::close(fd);
  for (const auto& e : std::filesystem::directory_iterator(out / "x")) {
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(ParseCsv(text).size(), 2u);
    EXPECT_THAT(text, HasSubstr("Account b be locked."));
    EXPECT_THAT(text, Not(HasSubstr("Account a be created.")));
  }

  std::filesystem::remove(dev_.Path("/etc/timezone"));
  r = Do("GET", "/audits?download");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("get time info failed: could not determine timezone"));
}

TEST_F(AuditServiceTest, WithoutADatabaseListsAreEmptyAndTheRestFails) {
  (void)svc_->Stop();
  svc_.reset();
  db::AuditDb::Options o;
  o.db_path = dev_.Path("/no-such-dir/audit.db");
  o.scheduler = &sched_;
  db_ = std::make_unique<db::AuditDb>(std::move(o));
  opts_.db = db_.get();
  Start();
  // The selection's failure comes first, whatever else would fail after it.
  std::filesystem::remove(dev_.Path("/etc/timezone"));

  EXPECT_EQ(Do("GET", "/audits?limit=3").body, R"({"count":0,"data":[],"limit":3,"offset":0,"total":0})");
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"POST", "/audits", R"({"auditId":"AA01","source":"System","message":"m"})", 500, "db is not ready"},
      {"GET", "/audits?download", "", 500, "failed to find the logs from db. error: db is not ready"},
      {"GET", "/audits?monitor&limit=5", "", 500, "failed to find the logs from db: db is not ready"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, json({{"error", {{"code", c.status}, {"message", c.message}}}}).dump()) << c.path;
  }
}

TEST_F(AuditServiceTest, ProfileListsBothCataloguesSorted) {
  json data = json::parse(Do("GET", "/audits/profile").body)["data"];
  ASSERT_EQ(data["events"].size(), 99u);
  EXPECT_EQ(data["events"][0], json({{"eventId", "AA01"}, {"category", "Account and Access"}, {"name", "roleCreate"},
                                     {"severity", "notice"}}));
  EXPECT_EQ(data["events"][98]["eventId"], "PH18");
  EXPECT_EQ(data["names"].size(), 99u);
  EXPECT_TRUE(std::is_sorted(data["names"].begin(), data["names"].end()));
  EXPECT_EQ(data["severities"], json({"notice", "alert"}));
  EXPECT_EQ(Do("GET", "/audits/profile").body.find(R"({"data":{"events":[{"eventId":"AA01","category")"), 0u);
}

TEST_F(AuditServiceTest, CustomCatalogueIsReadAtStartAndListedBesideTheBuiltIns) {
  dev_.WriteFile("/var/lib/orvel-edge/data/audits.d/app/ext.yaml",
                 "kind: audit\nversion: v1\nspec:\n"
                 "  - id: AA01\n    category: Custom\n    name: override\n    severity: notice\n"
                 "  - id: XY01\n    category: Custom\n    name: appStarted\n    severity: alert\n"
                 "    messagef: \"App %s started\"\n");
  Start();
  json data = json::parse(Do("GET", "/audits/profile").body)["data"];
  ASSERT_EQ(data["events"].size(), 101u);
  EXPECT_EQ(data["events"][0]["name"], "roleCreate");  // built-in first where both have an id
  EXPECT_EQ(data["events"][1]["name"], "override");
  EXPECT_EQ(data["events"][100]["eventId"], "XY01");
  Post("XY01", "App x started");
  EXPECT_EQ(List("?severities=alert")["data"][0]["name"], "appStarted");
  Post("AA01", "Role r be created.");
  EXPECT_EQ(List("?limit=1")["data"][0]["name"], "roleCreate");
}

TEST_F(AuditServiceTest, ConfigurationPutMergesValidatesAndAppliesRetentionAtOnce) {
  const std::string text = Do("GET", "/audits/configuration").body;
  // The settings' members in the order of their fields.
  EXPECT_EQ(text, R"({"data":{"desiredDiskCacheSizeMB":100,"maxSizeMB":1000,"enableTimeToLive":false,)"
                  R"("timeToLiveDay":7,"reachThresholdPolicy":"rotate","alertThreshold":80}})");
  json conf = json::parse(text)["data"];
  EXPECT_EQ(conf.dump(), R"({"alertThreshold":80,"desiredDiskCacheSizeMB":100,"enableTimeToLive":false,)"
                         R"("maxSizeMB":1000,"reachThresholdPolicy":"rotate","timeToLiveDay":7})");

  days_back_ = 10;
  Post("AA04", "Account old be created.");
  days_back_ = 0;
  Post("AA04", "Account new be created.");

  struct Refusal {
    std::string body;
    int status;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"timeToLiveDay":31})", 400, "invalid input, err: Key: 'Configuration.TimeToLiveDay'"},
      {R"({"desiredDiskCacheSizeMB":5000})", 400, "invalid input, err: invalid desire disk cache size"},
      {R"({"reachThresholdPolicy":"drop"})", 400, "invalid input, err: "},
      {R"({"timeToLiveDay":"seven"})", 400, "invalid input, err: "},
      {R"({"timeToLiveDay":)", 400, "invalid input, err: "},
  };
  for (const Refusal& r : refusals) {
    HttpResponse res = Do("PUT", "/audits/configuration", r.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_THAT(json::parse(res.body)["error"]["message"].get<std::string>(), ::testing::StartsWith(r.message));
  }
  EXPECT_EQ(json::parse(Do("GET", "/audits/configuration").body)["data"], conf);
  EXPECT_EQ(List()["total"], 2);

  HttpResponse ok = Do("PUT", "/audits/configuration", R"({"enableTimeToLive":true,"maxSizeMB":1,"other":1})",
                       {{"X-Auth-Username", "alice"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  json applied = json::parse(ok.body)["data"];
  EXPECT_EQ(applied["enableTimeToLive"], true);
  EXPECT_EQ(applied["timeToLiveDay"], 7);
  EXPECT_EQ(applied["maxSizeMB"], 1000);
  EXPECT_EQ(json::parse(dev_.ReadFile("/var/lib/orvel-edge/data/audit/configuration.json")), applied);

  // Answered after the pass: the old record is gone, the change and the deletion are recorded.
  json list = List("?sort=asc");
  EXPECT_THAT(Messages(list), ElementsAre("Account new be created.", "Audit configuration changed.",
                                          "Audit log have exceeded the configured live time, log rotate triggered."));
  EXPECT_EQ(list["data"][1]["source"], "alice");

  EXPECT_EQ(Do("DELETE", "/audits/configuration").status, 404);
}

TEST_F(AuditServiceTest, ConcurrentSettingsChangesNeverLeaveAPartialFile) {
  const std::string path = dev_.Path("/var/lib/orvel-edge/data/audit/configuration.json");
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  // A reader of the file, as a restart after a crash would be, sees old or new settings
  // whole, never an empty or partial file.
  std::jthread reader([&] {
    while (!stop) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto doc = json::parse(text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || doc.size() != 6) ++bad_reads;
    }
  });
  std::atomic<int> not_ok{0};
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          HttpResponse r = Do("PUT", "/audits/configuration",
                              fmt::format(R"({{"desiredDiskCacheSizeMB":{},"alertThreshold":{}}})", 10 + t * 10 + i,
                                          50 + t + i));
          if (r.status != 200) ++not_ok;
        }
      });
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(not_ok.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  // The file ends with the settings in force, and no temporary file is left beside it.
  EXPECT_EQ(json::parse(dev_.ReadFile("/var/lib/orvel-edge/data/audit/configuration.json")),
            json::parse(Do("GET", "/audits/configuration").body)["data"]);
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dev_.Path("/var/lib/orvel-edge/data/audit"))) {
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(AuditServiceTest, AListWithoutLimitIsWhole) {
  for (int i = 0; i < 300; ++i) Post("AA04", fmt::format("Account u{:04} be created.", i), "alice", std::string(400, 'd'));
  json all = List("?limit=0&sort=asc&offset=7");
  EXPECT_EQ(all["count"], 300);
  EXPECT_EQ(all["total"], 300);
  EXPECT_EQ(all["limit"], 0);
  EXPECT_EQ(all["offset"], 7);
  ASSERT_EQ(all["data"].size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(all["data"][i]["message"], fmt::format("Account u{:04} be created.", i));
  // A page past the end: nothing, with the total.
  json past = List("?limit=10&offset=400");
  EXPECT_EQ(past["count"], 0);
  EXPECT_EQ(past["total"], 300);
  EXPECT_EQ(past["data"], json::array());
}

TEST_F(AuditServiceTest, DeeplyNestedBodiesAreHandledWithoutHarm) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(Do("POST", "/audits", R"({"auditId":"AA01","detail":)" + deep + "}").status, 400);
  EXPECT_EQ(Do("PUT", "/audits/configuration", R"({"timeToLiveDay":)" + deep + "}").status, 400);
  // Members it does not know are ignored, however deep.
  EXPECT_EQ(Do("PUT", "/audits/configuration", R"({"other":)" + deep + "}").status, 200);
  EXPECT_THAT(Messages(List()), ElementsAre("Audit configuration changed."));
}

TEST_F(AuditServiceTest, StreamSendsLiveRecordsAfterItsGreeting) {
  StreamReader s(client_, "http://_/audits?monitor");
  ASSERT_TRUE(s.WaitText(": connected\n\n"));
  Post("AA08", "Account <alice> & co login success.", "alice");
  ASSERT_TRUE(WaitFor([&] { return Events(s.text()).size() == 1; }));
  // Pings may come first on a slow machine: the record follows the greeting and them.
  std::string body = s.text();
  for (size_t at; (at = body.find(": ping\n\n")) != std::string::npos;) body.erase(at, 8);
  EXPECT_EQ(body.find(": connected\n\nid:1\nevent:message\ndata:{\"id\":1,\"category\":\"Account and Access\""), 0u)
      << body;
  EXPECT_THAT(body, HasSubstr(R"(Account \u003calice\u003e \u0026 co login success.)"));
  auto ev = Events(body);
  EXPECT_EQ(ev[0].second["source"], "alice");
  EXPECT_THAT(ev[0].second["createdAt"].get<std::string>(), ::testing::EndsWith("Z"));  // live records in UTC

  // With nothing to send, the stream pings and stays open.
  ASSERT_TRUE(s.WaitText(": ping\n\n"));
  EXPECT_FALSE(s.ended());
}

TEST_F(AuditServiceTest, StreamHeaders) {
  int fd = ConnectRaw(dev_.Path("/run/orvel-edge/audit.sock"));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendRaw(fd, "GET /audits?monitor HTTP/1.1\r\nHost: _\r\n\r\n"));
  std::string head = web::testutil::RecvUntil(fd, ": connected", 10s);
  ::close(fd);
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 "));
  for (const char* h : {"Cache-Control: no-cache\r\n", "Connection: keep-alive\r\n",
                        "Content-Type: text/audit-stream\r\n", "X-Accel-Buffering: no\r\n"}) {
    EXPECT_THAT(head, HasSubstr(h));
  }
}

TEST_F(AuditServiceTest, StreamBacklogAndLastAuditId) {
  for (int i = 1; i <= 20; ++i) Post("AA04", "Account u" + std::to_string(i) + " be created.");
  {
    StreamReader s(client_, "http://_/audits?monitor&limit=5");
    ASSERT_TRUE(WaitFor([&] { return Events(s.text()).size() == 5; })) << s.text();
    Post("AA04", "Account live be created.");
    ASSERT_TRUE(WaitFor([&] { return Events(s.text()).size() == 6; }));
    std::vector<uint64_t> ids;
    for (const auto& [id, rec] : Events(s.text())) {
      ids.push_back(id);
      EXPECT_EQ(rec["id"], id);
    }
    EXPECT_THAT(ids, ElementsAre(16, 17, 18, 19, 20, 21));
    EXPECT_THAT(Events(s.text())[0].second["createdAt"].get<std::string>(), ::testing::EndsWith("+08:00"));
  }
  {
    // A resuming client gets no backlog; its event ids never go below what it has seen.
    StreamReader s(client_, "http://_/audits?monitor&limit=5", {{"last-audit-id", "120"}});
    ASSERT_TRUE(s.WaitText(": connected\n\n"));
    Post("AA04", "Account resume be created.");
    ASSERT_TRUE(WaitFor([&] { return Events(s.text()).size() == 1; }));
    auto ev = Events(s.text());
    EXPECT_EQ(ev[0].first, 120u);
    EXPECT_EQ(ev[0].second["id"], 22);
  }
  {
    StreamReader s(client_, "http://_/audits?monitor&limit=5", {{"last-audit-id", "21"}});
    ASSERT_TRUE(s.WaitText(": connected\n\n"));
    Post("AA04", "Account next be created.");
    ASSERT_TRUE(WaitFor([&] { return Events(s.text()).size() == 1; }));
    EXPECT_EQ(Events(s.text())[0].first, 23u);
  }
}

TEST_F(AuditServiceTest, StreamFilters) {
  StreamReader alerts(client_, "http://_/audits?monitor&severities=alert");
  StreamReader caps(client_, "http://_/audits?monitor&messages=LOCKED");
  StreamReader words(client_, "http://_/audits?monitor&messages=locked,fail&sources=bob");
  ASSERT_TRUE(alerts.WaitText(": connected"));
  ASSERT_TRUE(caps.WaitText(": connected"));
  ASSERT_TRUE(words.WaitText(": connected"));
  Post("AA04", "Account bob be created.", "bob");
  Post("AA10", "Account bob be locked.", "bob");
  Post("AA09", "Login fail.", "carol");
  Post("AA09", "Login fail.", "bob");
  ASSERT_TRUE(WaitFor([&] { return Events(alerts.text()).size() == 3; }));
  ASSERT_TRUE(WaitFor([&] { return Events(words.text()).size() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Events(alerts.text()).size(), 3u);
  EXPECT_EQ(Events(words.text()).size(), 2u);
  EXPECT_EQ(Events(caps.text()).size(), 0u);  // the stream's match keeps letter case
}

class AuditStallTest : public AuditServiceTest {
 protected:
  AuditStallTest() : AuditServiceTest(/*client_buffer=*/16) {}
};

TEST_F(AuditStallTest, AStalledReaderDoesNotHoldUpAnotherStream) {
  // A client that asks for the stream and then never reads: once the socket buffers
  // are full its stream's writes stall.
  int stalled = ConnectRaw(dev_.Path("/run/orvel-edge/audit.sock"));
  ASSERT_GE(stalled, 0);
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendRaw(stalled, "GET /audits?monitor HTTP/1.1\r\nHost: _\r\n\r\n"));

  StreamReader live(client_, "http://_/audits?monitor");
  ASSERT_TRUE(live.WaitText(": connected"));
  const std::string big(32 * 1024, 'x');
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) Post("MA21", fmt::format("{:03} {}", i, big));
  ASSERT_TRUE(WaitFor([&] { return Events(live.text()).size() == kRecords; }, 20s))
      << Events(live.text()).size() << " of " << kRecords;
  auto ev = Events(live.text());
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(ev[static_cast<size_t>(i)].first, static_cast<uint64_t>(i + 1));
  ::close(stalled);
}

// At most one selection at once here, one caller in line: the next one is turned away
// with 503 and "Retry-After", and a caller whose client hangs up leaves the line.
class AuditBusyTest : public AuditServiceTest {
 protected:
  AuditBusyTest()
      : AuditServiceTest(HubClient::kBuffer, [](db::AuditDb::Options& o) {
          o.selections_at_once = 1;
          o.selections_waiting = 1;
          o.selection_wait = 10min;
        }) {}
};

TEST_F(AuditBusyTest, SelectionsBeyondTheBoundAreTurnedAwayAndAGoneClientLeavesTheLine) {
  Post("AA10", "Account bob be locked.", "bob");
  std::optional<db::AuditDb::SelectionPass> running;
  {
    auto pass = db_->AdmitSelection("pid 1", {});
    ASSERT_TRUE(pass);
    running.emplace(std::move(*pass));
  }
  int waiting = ConnectRaw(dev_.Path("/run/orvel-edge/audit.sock"));
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(SendRaw(waiting, "GET /audits?limit=1 HTTP/1.1\r\nHost: _\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return db_->SelectionsWaiting() == 1; }));
  for (const char* query : {"", "?download", "?monitor&limit=5"}) {
    HttpResponse r = Do("GET", std::string("/audits") + query);
    EXPECT_EQ(r.status, 503) << query;
    EXPECT_EQ(r.Header("Retry-After"), "1") << query;
    EXPECT_EQ(r.body, json({{"error", {{"code", 503}, {"message", "too many audit selections at once, try again later"}}}})
                          .dump())
        << query;
  }
  // A stream without a backlog selects nothing: it needs no place.
  StreamReader live(client_, "http://_/audits?monitor");
  ASSERT_TRUE(live.WaitText(": connected"));

  ::close(waiting);
  ASSERT_TRUE(WaitFor([&] { return db_->SelectionsWaiting() == 0; }));
  running.reset();
  EXPECT_THAT(Messages(List()), ElementsAre("Account bob be locked."));
}

// A client of the audit socket that takes its answer only as the test says: a small
// receive buffer, and HTTP/1.0, so that the body is the bytes up to the close.
class SlowReader {
 public:
  SlowReader(const std::string& socket, const std::string& target, const std::string& headers = "") {
    fd_ = ConnectRaw(socket);
    if (fd_ < 0) return;
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ok_ = SendRaw(fd_, "GET " + target + " HTTP/1.0\r\nHost: _\r\n" + headers + "\r\n");
  }
  ~SlowReader() { Close(); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `n` more bytes came or the answer ended; false when nothing came for 30 s.
  bool Take(size_t n) {
    for (size_t got = 0; got < n && !ended_;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return false;
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got), 0);
      if (r <= 0) {
        ended_ = true;
        break;
      }
      text_.append(buf, static_cast<size_t>(r));
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads until the head of the answer came.
  bool TakeHead() {
    while (text_.find("\r\n\r\n") == std::string::npos && !ended_) {
      if (!Take(1)) return false;
    }
    return text_.find("\r\n\r\n") != std::string::npos;
  }
  // Reads the rest of the answer; its body.
  std::string Rest() {
    while (!ended_ && Take(64 * 1024)) {
    }
    const size_t head = text_.find("\r\n\r\n");
    return head == std::string::npos ? "" : text_.substr(head + 4);
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool ended_ = false;
  std::string text_;
};

// `n` records with a detail of `bytes` random hexadecimal digits (it does not
// compress), stored by several threads at once.
void FillRandom(db::AuditDb& db, int n, size_t bytes) {
  std::atomic<int> next{0};
  std::vector<std::jthread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
      for (int i; (i = next++) < n;) {
        std::string detail;
        while (detail.size() < bytes) detail += fmt::format("{:016x}", rng());
        detail.resize(bytes);
        EXPECT_TRUE(
            db.AddAudit("AA04", "alice", "10.0.0.9", fmt::format("Account u{:05} be created.", i), detail).has_value());
      }
    });
  }
}

// An account's header as nginx passes it on (the socket's requests of that account).
std::string AsAccount(int uid) { return fmt::format("X-Auth-Uid: {}\r\n", uid); }

// A list read slowly holds no read of the database open while its client takes it:
// posts beside it keep the database's log within its bound, and the list is the one
// its selection found when it began, whole and in order.
TEST_F(AuditServiceTest, ASlowReaderOfALongListLeavesTheLogBounded) {
  constexpr int kRecords = 3000;
  constexpr int kPosts = 2000;
  // The log's bound (audit_db.h: about 8 MB, then one transaction) and some room.
  constexpr int64_t kLogBound = int64_t{db::kMaxLogFrames} * 4120 + 2'000'000;
  FillRandom(*db_, kRecords, 500);
  const std::string wal = db_->dbPath() + "-wal";
  auto wal_size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(wal, ec);
    return ec ? int64_t{0} : static_cast<int64_t>(n);
  };

  SlowReader reader(dev_.Path("/run/orvel-edge/audit.sock"), "/audits?limit=0&sort=asc");
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader.TakeHead());
  EXPECT_THAT(reader.text(), ::testing::StartsWith("HTTP/1.1 200 "));

  std::atomic<bool> flooding{true};
  std::atomic<int64_t> largest{0};
  std::jthread watch([&] {
    while (flooding) {
      largest = std::max(largest.load(), wal_size());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> posted{0};
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        UnixHttpClient client(dev_.Path("/run/orvel-edge/audit.sock"));
        const std::string detail(1000, 'p');
        for (int i = 0; i < kPosts / 4; ++i) {
          json body = {{"auditId", "AA06"}, {"source", "bob"}, {"sourceIp", ""},
                       {"message", "Account bob be updated."}, {"detail", detail}};
          auto r = client.Do({.method = "POST", .url = "http://_/audits",
                              .headers = {{"Content-Type", "application/json"}}, .body = body.dump(), .timeout = 30s});
          EXPECT_TRUE(r && r->status == 200);
          ++posted;
        }
      });
    }
    // The reader takes a little of its answer after every 50 posts.
    for (int mark = 50; mark <= kPosts; mark += 50) {
      ASSERT_TRUE(WaitFor([&] { return posted.load() >= mark; }, 60s));
      ASSERT_TRUE(reader.Take(4096));
    }
  }
  flooding = false;
  watch.join();
  EXPECT_LE(largest.load(), kLogBound);

  const json list = json::parse(reader.Rest());
  EXPECT_EQ(list["count"], kRecords);
  EXPECT_EQ(list["total"], kRecords);
  ASSERT_EQ(list["data"].size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(list["data"][static_cast<size_t>(i)]["id"], i + 1);
}

// One account that reads its lists slowly and sends many costly selections holds only
// its share of the places among the selections: another account's lists and exports
// are answered meanwhile.
TEST_F(AuditServiceTest, OneAccountsSlowListsAndManySelectionsLeaveAnothersAnswered) {
  FillRandom(*db_, 3000, 500);
  const std::string socket = dev_.Path("/run/orvel-edge/audit.sock");
  std::vector<std::unique_ptr<SlowReader>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<SlowReader>(socket, "/audits?limit=0", AsAccount(5)));
    ASSERT_TRUE(slow.back()->TakeHead()) << i;
  }
  // Thirty keywords of 250 letters each, none in any message.
  std::string keywords;
  for (int k = 0; k < 30; ++k) keywords += (k ? "," : "") + std::string(250, static_cast<char>('a' + k % 26));
  std::atomic<bool> crowding{true};
  std::atomic<int> crowd_answers{0};
  std::vector<std::jthread> crowd;
  for (int t = 0; t < 20; ++t) {
    crowd.emplace_back([&] {
      UnixHttpClient client(socket);
      while (crowding) {
        auto r = client.Do({.method = "GET", .url = "http://_/audits?limit=100&messages=" + keywords,
                            .headers = {{"X-Auth-Uid", "5"}}, .body = "", .timeout = 30s});
        if (r && (r->status == 200 || r->status == 503)) ++crowd_answers;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return crowd_answers.load() >= 40; }, 60s));
  for (int i = 0; i < 10; ++i) {
    HttpResponse list = Do("GET", "/audits?limit=10", "", {{"X-Auth-Uid", "7"}});
    EXPECT_EQ(list.status, 200) << list.body;
    HttpResponse exported = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "7"}});
    EXPECT_EQ(exported.status, 200) << exported.body.substr(0, 200);
  }
  crowding = false;
  crowd.clear();
}

// Exports whose downloads nobody takes: one client has at most two in progress, and
// their files together stay within the spool's bound, which an operator's files have
// apart from readers'; once the downloads end, their places and their files are given
// back.
class AuditExportBoundTest : public AuditServiceTest {
 protected:
  AuditExportBoundTest() { opts_.exports.spool_bytes = 5'000'000; }
  // The bytes below the service's spool directory.
  static int64_t Spooled() {
    int64_t bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(edgef::TempRoot() + "/audit", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) bytes += static_cast<int64_t>(it->file_size(ec));
    }
    return bytes;
  }
};

TEST_F(AuditExportBoundTest, UnreadExportsAreBoundedPerClientAndInTheirFiles) {
  FillRandom(*db_, 3000, 600);  // a file of about 2 MB, which does not compress
  const std::string socket = dev_.Path("/run/orvel-edge/audit.sock");
  auto refusal = [](const std::string& message) {
    return json({{"error", {{"code", 503}, {"message", message}}}}).dump();
  };
  std::vector<std::unique_ptr<SlowReader>> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(std::make_unique<SlowReader>(socket, "/audits?download", AsAccount(5)));
    ASSERT_TRUE(unread.back()->TakeHead()) << i;
    EXPECT_THAT(unread.back()->text(), ::testing::StartsWith("HTTP/1.1 200 "));
  }
  HttpResponse third = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "5"}});
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.Header("Retry-After"), "5");
  EXPECT_EQ(third.body, refusal("too many audit exports of this client, try again later"));
  EXPECT_LE(Spooled(), 5'000'000);

  // Another reader's export would pass the spool's bound; an operator's files are
  // bounded apart.
  HttpResponse other = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "7"}});
  EXPECT_EQ(other.status, 503);
  EXPECT_EQ(other.body, refusal("too many audit exports at once, try again later"));
  EXPECT_LE(Spooled(), 5'000'000);
  server::SetAccountRankLookup([](int64_t id) { return id == 2 ? web::Rank::kOperator : web::Rank::kOrdinary; });
  struct AtEnd {
    ~AtEnd() { server::SetAccountRankLookup(nullptr); }
  } at_end;
  SlowReader operators(socket, "/audits?download", AsAccount(2));
  ASSERT_TRUE(operators.TakeHead());
  EXPECT_THAT(operators.text(), ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_LE(Spooled(), 10'000'000);
  operators.Close();

  // The downloads end: their files go, and the others export again.
  unread.clear();
  ASSERT_TRUE(WaitFor([&] { return Spooled() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Do("GET", "/audits?download", "", {{"X-Auth-Uid", "7"}}).status == 200; }));
  EXPECT_TRUE(WaitFor([&] { return Do("GET", "/audits?download", "", {{"X-Auth-Uid", "5"}}).status == 200; }));
}

// The archive's bytes count beside the CSV's while both exist: an export whose CSV fits
// the bound but not with its archive beside it is refused before its download begins,
// and leaves no file behind.
class AuditExportArchiveBoundTest : public AuditExportBoundTest {
 protected:
  AuditExportArchiveBoundTest() { opts_.exports.spool_bytes = 2'800'000; }
};

TEST_F(AuditExportArchiveBoundTest, TheArchiveCountsBesideItsCsv) {
  FillRandom(*db_, 3000, 600);  // a CSV of about 2.1 MB, an archive of about half that
  HttpResponse r = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "5"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_EQ(r.body, json({{"error", {{"code", 503}, {"message", "too many audit exports at once, try again later"}}}}).dump());
  EXPECT_TRUE(WaitFor([&] { return Spooled() == 0; }));
  // A selection that makes a smaller file fits.
  r = Do("GET", "/audits?download&messages=u0000", "", {{"X-Auth-Uid", "5"}});
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
}

// Export files take their room from the disk they share with uploads: on one of 4 MB
// free besides them, a reader's export larger than the 1.9 MB open to readers is
// refused 507 without a path and leaves no file, while an administrator's, which may
// take the whole room, is answered.
class AuditExportSpoolTest : public AuditExportBoundTest {
 protected:
  AuditExportSpoolTest() {
    opts_.exports.spool_bytes = 0;
    opts_.spool = std::make_shared<web::SpoolBudget>(
        []() -> Result<uint64_t> { return 4'000'000 - std::min<uint64_t>(4'000'000, Spooled()); });
    server::SetAccountRankLookup([](int64_t id) { return id == 1 ? web::Rank::kPrivileged : web::Rank::kOrdinary; });
  }
  ~AuditExportSpoolTest() override { server::SetAccountRankLookup(nullptr); }
};

TEST_F(AuditExportSpoolTest, AnExportTakesItsRoomFromTheSpoolByItsRanksPart) {
  FillRandom(*db_, 3000, 600);  // a CSV of about 2.1 MB, an archive of about half that
  HttpResponse r = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "5"}});
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body,
            json({{"error", {{"code", 507}, {"message", "no space left on the device for the export"}}}}).dump());
  EXPECT_TRUE(WaitFor([&] { return Spooled() == 0; }));
  r = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "1"}});
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
}

// Records whose messages are made of two syllables in random order, so that every
// trigram of a keyword made of them is in nearly every message: the keyword index
// narrows nothing, and a selection by such keywords must read every record.
void FillSyllables(db::AuditDb& db, int n) {
  std::atomic<int> next{0};
  std::vector<std::jthread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 7);
      for (int i; (i = next++) < n;) {
        std::string words;
        for (int w = 0; w < 12; ++w) words += (rng() & 1) ? "ab" : "ba";
        EXPECT_TRUE(db.AddAudit("AA06", "alice", "", fmt::format("Account {} be updated.", words), "").has_value());
      }
    });
  }
}

// Thirty keywords of 250 letters each, made of those syllables, none in any message.
std::string ScanKeywords() {
  std::mt19937_64 rng(11);
  std::string keywords;
  for (int k = 0; k < 30; ++k) {
    if (k > 0) keywords += ",";
    for (int c = 0; c < 125; ++c) keywords += (rng() & 1) ? "ab" : "ba";
  }
  return keywords;
}

// Account 1 holds the administrator role, and account 2 an operator's, as the account
// store would say.
class AuditAdministratorTest : public AuditServiceTest {
 protected:
  AuditAdministratorTest() {
    server::SetAccountRankLookup([](int64_t id) {
      return id == 1 ? web::Rank::kPrivileged : id == 2 ? web::Rank::kOperator : web::Rank::kOrdinary;
    });
  }
  ~AuditAdministratorTest() override { server::SetAccountRankLookup(nullptr); }
};

// A selection whose keywords the index cannot narrow scans the table, and says so
// before it reads; an indexed listing does not.
TEST_F(AuditAdministratorTest, OnlyASelectionThatReadsTheTableIsAScan) {
  FillSyllables(*db_, 600);
  struct Case {
    std::string name;
    db::Criteria criteria;
    bool scan;
  };
  db::Criteria page;
  page.limit = 10;
  page.descending = true;
  db::Criteria keywords;
  keywords.messages = SplitTrimmed(ScanKeywords());
  db::Criteria short_keyword;  // too short for the index
  short_keyword.messages = {"zz"};
  db::Criteria by_source;
  by_source.sources = {"alice"};
  for (const Case& c : {Case{"page", page, false}, Case{"keywords", keywords, true},
                        Case{"short keyword", short_keyword, true}, Case{"one source", by_source, false}}) {
    int scans = 0;
    auto ids = db_->SelectIds(c.criteria, db::ReadOptions{.total = true, .before_scan = [&]() -> Status {
                                                            ++scans;
                                                            return {};
                                                          }});
    ASSERT_TRUE(ids) << c.name << ": " << ids.error().message();
    EXPECT_EQ(scans, c.scan ? 1 : 0) << c.name;
  }
  // A refusal there ends the selection with it.
  auto refused = db_->SelectIds(keywords, db::ReadOptions{.before_scan = [] { return Status(Fail(db::ErrBusy)); }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(db::ErrBusy));
}

// Viewer accounts hold every export place that is not kept for operators and
// administrators with exports nobody reads, and two viewer accounts loop selections that
// must scan the table: the administrator's lists and exports are answered meanwhile, so
// are an operator's exports, the scans run only a few at once, and the other viewers'
// exports are refused.
TEST_F(AuditAdministratorTest, ViewersSlowExportsAndScansLeaveTheAdministratorAndOperatorsAnswered) {
  FillRandom(*db_, 3000, 500);  // exports larger than the sockets' buffers
  FillSyllables(*db_, 1000);
  const std::string socket = dev_.Path("/run/orvel-edge/audit.sock");
  auto refusal = [](const std::string& message) {
    return json({{"error", {{"code", 503}, {"message", message}}}}).dump();
  };
  std::vector<std::unique_ptr<SlowReader>> unread;
  for (int uid : {5, 6}) {
    for (int i = 0; i < 2; ++i) {
      unread.push_back(std::make_unique<SlowReader>(socket, "/audits?download", AsAccount(uid)));
      ASSERT_TRUE(unread.back()->TakeHead()) << uid;
      EXPECT_THAT(unread.back()->text(), ::testing::StartsWith("HTTP/1.1 200 ")) << uid;
    }
  }
  HttpResponse third = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "7"}});
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.Header("Retry-After"), "5");
  EXPECT_EQ(third.body, refusal("too many audit exports at once, try again later"));
  // An operator's: the places kept for operators, one of them held meanwhile.
  SlowReader operators(socket, "/audits?download", AsAccount(2));
  ASSERT_TRUE(operators.TakeHead());
  EXPECT_THAT(operators.text(), ::testing::StartsWith("HTTP/1.1 200 "));
  HttpResponse operators_second = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "2"}});
  EXPECT_EQ(operators_second.status, 200) << operators_second.body.substr(0, 200);
  EXPECT_EQ(Do("GET", "/audits?download", "", {{"X-Auth-Uid", "8"}}).status, 503);

  const std::string keywords = ScanKeywords();
  std::atomic<bool> crowding{true};
  std::atomic<int> crowd_answers{0};
  std::atomic<size_t> most_scans{0};
  std::vector<std::jthread> crowd;
  for (int t = 0; t < 20; ++t) {
    crowd.emplace_back([&, t] {
      UnixHttpClient client(socket);
      const std::string uid = t % 2 ? "5" : "6";
      while (crowding) {
        auto r = client.Do({.method = "GET", .url = "http://_/audits?limit=0&messages=" + keywords,
                            .headers = {{"X-Auth-Uid", uid}}, .body = "", .timeout = 30s});
        if (r && (r->status == 200 || r->status == 503)) ++crowd_answers;
      }
    });
  }
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      most_scans = std::max(most_scans.load(), db_->ScansRunning());
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return crowd_answers.load() >= 40; }, 60s));

  const std::vector<std::pair<std::string, std::string>> admin = {{"X-Auth-Uid", "1"}};
  SlowReader held(socket, "/audits?download", AsAccount(1));
  ASSERT_TRUE(held.TakeHead());
  EXPECT_THAT(held.text(), ::testing::StartsWith("HTTP/1.1 200 "));
  for (int i = 0; i < 10; ++i) {
    HttpResponse list = Do("GET", "/audits?limit=10", "", admin);
    EXPECT_EQ(list.status, 200) << list.body;
  }
  HttpResponse exported = Do("GET", "/audits?download", "", admin);
  EXPECT_EQ(exported.status, 200) << exported.body.substr(0, 200);
  EXPECT_GT(exported.body.size(), 500'000u);
  crowding = false;
  crowd.clear();
  watch.request_stop();
  watch.join();
  // Two viewers' scans at once at most: one each, and the place kept for administrators.
  EXPECT_GE(most_scans.load(), 1u);
  EXPECT_LE(most_scans.load(), 2u);
}

// A download slower than the minimum pace is cut once the grace has passed: its place
// and its file go back. One that keeps the pace is whole.
class AuditExportPaceTest : public AuditExportBoundTest {
 protected:
  AuditExportPaceTest() {
    opts_.exports.spool_bytes = 0;
    opts_.exports.min_pace = 1'000'000;
    opts_.exports.pace_grace = 5s;
  }
};

TEST_F(AuditExportPaceTest, ASlowDownloadIsCutAndGivesItsPlaceBack) {
  FillRandom(*db_, 3000, 600);  // an archive of about 2 MB
  const std::string socket = dev_.Path("/run/orvel-edge/audit.sock");
  HttpResponse whole = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "5"}});
  ASSERT_EQ(whole.status, 200);
  EXPECT_GT(whole.body.size(), 500'000u);

  // Two downloads that their client does not take hold its places until they fall the
  // grace behind, and a third is refused meanwhile. That they still held them when the
  // third was answered is known only when it came within the grace of their start: on a
  // machine too busy for that, the grace is doubled and the run tried again.
  std::vector<std::unique_ptr<SlowReader>> slow;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<SlowReader>(socket, "/audits?download", AsAccount(5)));
      ASSERT_TRUE(slow.back()->TakeHead());
    }
    const int third = Do("GET", "/audits?download", "", {{"X-Auth-Uid", "5"}}).status;
    if (std::chrono::steady_clock::now() - start < opts_.exports.pace_grace) {
      EXPECT_EQ(third, 503);
      break;
    }
    ASSERT_LT(opts_.exports.pace_grace, 60s) << "the third download's answer never came within the grace";
    slow.clear();
    opts_.exports.pace_grace *= 2;
    Start();
  }
  // About 80 KB a second, far below the pace: the downloads end before they are whole.
  for (auto& reader : slow) {
    for (;;) {
      const size_t before = reader->text().size();
      ASSERT_TRUE(reader->Take(8 * 1024));
      if (reader->text().size() == before) break;  // the answer ended
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(reader->text().size(), whole.body.size());
  }
  // A cut download gives its file back, then its place (in that order, so the files are
  // never counted short): another download of the client is served again.
  ASSERT_TRUE(WaitFor([&] { return Spooled() == 0; }, 60s));
  EXPECT_TRUE(WaitFor([&] { return Do("GET", "/audits?download", "", {{"X-Auth-Uid", "5"}}).status == 200; }, 60s));
}

TEST(AuditCriteriaTest, ParsersOfQueryValues) {
  EXPECT_EQ(ParseInteger("+7", -10, 10), 7);
  EXPECT_EQ(ParseInteger("-7", -10, 10), -7);
  for (const char* bad : {"", "+", "+-1", "1 ", " 1", "0x1", "11"}) EXPECT_EQ(ParseInteger(bad, -10, 10), std::nullopt) << bad;
  EXPECT_THAT(SplitTrimmed(" a , b,,c "), ElementsAre("a", "b", "", "c"));

  using namespace std::chrono;
  auto t = ParseRfc3339("2024-05-01T08:00:00+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, models::SysNanos(sys_days(2024y / May / 1)));
  EXPECT_EQ(ParseRfc3339("2024-05-01T00:00:00.25Z"), models::SysNanos(sys_days(2024y / May / 1) + 250ms));
  for (const char* bad : {"2024-05-01", "2024-05-01 00:00:00Z", "2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T00:00:00", "2024-05-01T00:00:00+0800", "2024-05-01T00:00:00.Z",
                          "0001-01-01T00:00:00Z"}) {
    EXPECT_EQ(ParseRfc3339(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(CsvWriter::NeedsQuotes("\xC2\xA0x"));  // a no-break space leads
  EXPECT_TRUE(CsvWriter::NeedsQuotes("\\."));
  EXPECT_FALSE(CsvWriter::NeedsQuotes("a b"));
}

}  // namespace
}  // namespace orvel::edge::audit
