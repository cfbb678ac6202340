/*
 * Exercises the daemon client end to end over a Unix socket: a test queues answers, sends
 * requests, then compares the returned value, status and exact error text, and in places the
 * requests the server recorded. Answers must be queued before the call, since a request that finds
 * none is dropped without a reply. The last queued answer repeats, so one can serve several calls.
 * The option and body check tests at the end need no server.
 */
#include "orvel-vrk-agent/internal/requests/requests.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel-vrk-agent/internal/requests/fake_daemon.h"

namespace orvel::agent::requests {
namespace {

using edge_model::TaskResp;

// The base fixture starts a new daemon for each test on one socket path per process. That path
// must stay the same, because the client resolves its socket once, at the first request.
class RequestsTest : public testutil::FakeDaemonTest {
 protected:
  static std::string URL(std::string_view path) { return std::string(kBaseURL) + std::string(path); }
};

// A JSON text of exactly `size` bytes that carries "data".
std::string BodyOfSize(size_t size) {
  // The frame takes 11 bytes, 9 here and 2 for the closing quote and brace, so a size of 100 gets
  // 89 fill characters. Below 11 the unsigned subtraction would wrap round.
  std::string body = R"({"data":")";
  body += std::string(size - body.size() - 2, 'x');
  return body + "\"}";
}

// Every answer is checked before its status is looked at; the first failing check decides.
TEST_F(RequestsTest, AnswersAreCheckedBeforeTheirStatus) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // This passes the depth check and fails later, as an array where an object is due. One more
  // bracket around it makes 10001 levels, which is refused before parsing.
  const std::string deep_object = std::string(9999, '[') + "{}" + std::string(9999, ']');  // 10000 levels
  // The 409 without "data" reports the missing field, not an HTTP error, while the 500 with "data"
  // passes the checks and reports HTTP 500 with its body. Lists, texts and null need no "data", so
  // [1] gets as far as the decoder and null gives a zero record.
  const std::vector<Case> cases = {
      {"empty 204", 204, "", "response validation failed: empty response body"},
      {"invalid UTF-8", 200, "{\"data\":\"\xff\"}",
       "response validation failed: response contains invalid UTF-8 encoding"},
      {"surrogate", 200, "{\"data\":\"\xed\xa0\x80\"}",
       "response validation failed: response contains invalid UTF-8 encoding"},
      {"overlong", 200, "{\"data\":\"\xc0\xaf\"}",
       "response validation failed: response contains invalid UTF-8 encoding"},
      {"NUL", 200, std::string("{\"data\":\"a\0\"}", 12), "response validation failed: response contains null bytes"},
      {"not JSON", 200, R"({"data":1}x)",
       "response validation failed: invalid JSON syntax: invalid character 'x' after top-level value"},
      {"too deep", 200, "[" + deep_object + "]", "response validation failed: invalid JSON syntax: exceeded max depth"},
      {"no data", 200, R"({"message":"rebooting"})",
       "response validation failed: missing required 'data' field in response, raw data: map[message:rebooting]"},
      {"error envelope", 409, R"({"error":{"code":409,"message":"busy"}})",
       "response validation failed: missing required 'data' field in response, raw data: "
       "map[error:map[code:409 message:busy]]"},
      {"error with data", 500, R"({"data":null,"message":"boom"})", R"(HTTP 500: {"data":null,"message":"boom"})"},
      {"error not an object", 502, R"("bad gateway")", R"(HTTP 502: "bad gateway")"},
      {"list where a record is due", 200, "[1]",
       "failed to decode response: json: cannot read an array into an object"},
      {"deep but within bounds", 200, deep_object,
       "failed to decode response: json: cannot read an array into an object"},
      {"null", 200, "null", ""},
      {"redirect status with data", 300, R"({"data":{"id":"t9"}})", ""},
      {"record", 200, R"({"data":{"id":"t1","state":"running"},"message":"x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new daemon the previous case's answer would still head the queue, as the last one
    // is not popped, and this request would receive it.
    Restart();
    daemon_->Answer(c.status, c.body);
    Response<TaskResp> r = Get<TaskResp>(URL("/system/tasks/t1"));
    // The status is compared for failures too, because callers get it beside the error.
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      ASSERT_TRUE(r.value) << r.value.error().message();
      // A status outside 200 to 299 without error yields the zero record.
      EXPECT_EQ(r.value->ID, c.status == 200 && c.body != "null" ? "t1" : "");
    } else {
      ASSERT_FALSE(r.value);
      EXPECT_EQ(r.value.error().message(), c.error);
    }
  }
}

// "%v" of the decoded object: maps in key order, lists in brackets, numbers as float64.
TEST_F(RequestsTest, MissingDataShowsTheObjectAsGoPrintsIt) {
  // 1000000 has exponent 6 and turns into 1e+06, while 123456 has exponent 5 and stays plain; -0.0
  // keeps its sign. 12345678901234567890 goes through a double, so its last digits are lost.
  // Members are sent as b, a, c and z, y to make the sorting visible.
  daemon_->Answer(200, R"({"b":[true,null,"x y",1000000,0.5,1e-7,-0.0,123456,12345678901234567890,1.5e300],)"
                       R"("a":{"z":{},"y":[]},"c":-2})");
  auto r = Get<TaskResp>(URL("/x"));
  ASSERT_FALSE(r.value);
  EXPECT_EQ(r.value.error().message(),
            "response validation failed: missing required 'data' field in response, raw data: "
            "map[a:map[y:[] z:map[]] b:[true <nil> x y 1e+06 0.5 1e-07 -0 123456 1.2345678901234567e+19 1.5e+300] "
            "c:-2]");
}

TEST_F(RequestsTest, SizeLimitIsExactAndLongerAnswersAreCountedNotKept) {
  // Exactly 10485760 bytes must pass; the text read back is shorter by the 11 bytes of framing.
  daemon_->Answer(200, BodyOfSize(kMaxResponseBytes));
  auto at_limit = Get<AnyData>(URL("/x"));
  ASSERT_TRUE(at_limit.value) << at_limit.value.error().message().substr(0, 200);
  EXPECT_EQ(at_limit.value->Data.get_ref<const std::string&>().size(), kMaxResponseBytes - 11);

  // Exchange keeps at most one byte beyond the limit but goes on adding up chunk sizes, so the
  // messages must give the full lengths, 10485761 and 31457280.
  for (size_t size : {kMaxResponseBytes + 1, size_t{3} * kMaxResponseBytes}) {
    Restart();
    daemon_->Answer(200, BodyOfSize(size));
    auto over = Get<AnyData>(URL("/x"));
    ASSERT_FALSE(over.value);
    EXPECT_EQ(over.value.error().message(),
              fmt::format("response validation failed: response too large: {} bytes (max: 10485760)", size));
    EXPECT_EQ(over.status, 200);
  }
}

TEST_F(RequestsTest, NoAnswerMeansStatusZeroAndACutAnswerKeepsItsStatus) {
  // Destroying the daemon removes its socket file, so the connect fails and no response head sets
  // a status.
  daemon_.reset();
  auto absent = Get<TaskResp>(URL("/x"));
  ASSERT_FALSE(absent.value);
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(absent.value.error().message(),
            "Get \"http://_/api/v1/x\": dial unix " + socket_path_ + ": connect: no such file or directory");

  Restart();
  // The head promises 100 bytes but 7 follow before the server closes. Exchange stored 503 when
  // the head arrived, so the status outlives the failed read.
  daemon_->AnswerRaw("HTTP/1.1 503 Unavailable\r\nContent-Length: 100\r\n\r\n{\"data\"");
  auto cut = Get<TaskResp>(URL("/x"));
  ASSERT_FALSE(cut.value);
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.value.error().message(), "Get \"http://_/api/v1/x\": unexpected EOF");
}

// A redirect's own body is not part of the answer that follows it.
TEST_F(RequestsTest, RedirectsAreFollowedWithTheFinalAnswerAlone) {
  // Answers are taken in queue order, the redirect first. Exchange empties its buffer and count at
  // a new head, so that bytes of an earlier body cannot run into the final one.
  daemon_->Answer(302, R"({"data":{"id":"moved"}})", "Location: /api/v1/there\r\n");
  daemon_->Answer(200, R"({"data":{"id":"t2"}})");
  auto r = Get<TaskResp>(URL("/here"));
  ASSERT_TRUE(r.value) << r.value.error().message();
  EXPECT_EQ(r.value->ID, "t2");
  EXPECT_EQ(r.status, 200);
  auto seen = daemon_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/api/v1/there");
}

// Calls one after another share one connection while the daemon keeps it open.
TEST_F(RequestsTest, ConnectionsAreKeptForTheNextCalls) {
  // KeepAlive comes before Answer because Answer writes the "Connection: close" line into the
  // bytes at the moment it queues them.
  daemon_->KeepAlive();
  daemon_->Answer(200, R"({"data":{"id":"t1"}})");
  for (int i = 0; i < 5; ++i) {
    auto r = Get<TaskResp>(URL("/system/tasks/t1"));
    ASSERT_TRUE(r.value) << i << ": " << r.value.error().message();
  }
  EXPECT_EQ(daemon_->Requests().size(), 5u);
  EXPECT_EQ(daemon_->Connections(), 1);
}

TEST_F(RequestsTest, RequestsCarryOnlyHostAndTheirContentType) {
  daemon_->Answer(200, R"({"data":{"fileVerificationMode":"none"}})");
  auto g = Get<edge_model::SecuritySettingsResp>(URL("/security/settings"));
  ASSERT_TRUE(g.value) << g.value.error().message();

  auto opt = WithJSON(edge_model::SecuritySettingsResp{"none"});
  ASSERT_TRUE(opt);
  auto p = Patch<edge_model::SecuritySettingsResp>(URL("/security/settings"), *opt);
  ASSERT_TRUE(p.value) << p.value.error().message();
  EXPECT_EQ(p.value->FileVerificationMode, "none");

  auto seen = daemon_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "GET /api/v1/security/settings HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Host"), "_");
  // Header gives "" for an absent line, so these comparisons show that the GET sent no such
  // header.
  EXPECT_EQ(seen[0].Header("Content-Type"), "");
  EXPECT_EQ(seen[0].Header("Authorization"), "");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "");
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].Header("Host"), "_");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"fileVerificationMode":"none"})");
}

TEST(RequestOptionTest, JsonThatCannotBeWrittenIsAnError) {
  // The NaN sits behind a finite number in a nested list, so the check has to descend and pass
  // valid elements to find it.
  auto opt = WithJSON(nlohmann::ordered_json{{"a", {1.0, std::nan("")}}});
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error().message(), "failed to marshal JSON: json: unsupported value: NaN");
  auto html = WithJSON(nlohmann::ordered_json{{"b", "<&>"}, {"a", 1}});
  ASSERT_TRUE(html);
  EXPECT_EQ(html->Body, R"({"b":"\u003c\u0026\u003e","a":1})");
}

TEST(RequestOptionTest, MultipartFormHasTheFilePartThenTheFields) {
  // The explicit length 12 keeps the NUL and the line break after it, where a plain literal would
  // end at the NUL. The quote and backslash in the file name must come out escaped, and the fields
  // follow in map key order.
  RequestOption opt = WithMultipartAndFields("file", "a\"b\\c.sh", std::string("#!/bin/sh\0\r\n", 12),
                                             {{"keyName", "k1"}, {"mode", "x"}});
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(opt.ContentType.starts_with(prefix)) << opt.ContentType;
  const std::string b = opt.ContentType.substr(prefix.size());
  // 30 random bytes give two hex digits each.
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
  EXPECT_EQ(opt.Body, "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c.sh\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          std::string("#!/bin/sh\0\r\n", 12) + "\r\n--" + b +
                          "\r\nContent-Disposition: form-data; name=\"keyName\"\r\n\r\nk1\r\n--" + b +
                          "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nx\r\n--" + b + "--\r\n");

  RequestOption again = WithMultipart("file", "x", "");
  EXPECT_NE(again.ContentType, opt.ContentType);  // a fresh boundary each time
  const std::string b2 = again.ContentType.substr(prefix.size());
  // With an empty file, the blank line that ends the part's headers is followed at once by the
  // line break belonging to the closing boundary.
  EXPECT_EQ(again.Body, "--" + b2 +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n\r\n--" + b2 + "--\r\n");
}

TEST(ValidateResponseBodyTest, OnlyObjectsNeedData) {
  // A null "data" is enough, as the check asks for the member and not for a value in it.
  for (std::string_view body : {"[]", "\"text\"", "12", "true", "null", R"({"data":null})"}) {
    EXPECT_TRUE(validateResponseBody(body)) << body;
  }
  // Member names are matched by case, so "Data" does not count as "data".
  auto st = validateResponseBody(R"({"Data":1})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing required 'data' field in response, raw data: map[Data:1]");
}

}  // namespace
}  // namespace orvel::agent::requests
