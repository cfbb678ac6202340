// Upload-and-execute on a real socket: the request checks in their order, the runs of
// uploaded files and bundles by a task queue of this test's own (minutes of 20 ms), the
// audit record, and the upload directory, which must be gone after every request and
// every run. The upload directories lie below the process's temporary root in a scratch
// TMPDIR; the file-verification mode is "none" unless a test says otherwise.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "orvel-edge/internal/api/system/general/service.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/osi/system/general/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::general {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvel::testutil::ScopedEnv;
using orvel::testutil::ScratchDir;
using orvel::testutil::WaitFor;
using platform::testutil::SimDevice;
using task_manager::TaskState;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One part of a form body, filled by position as name, filename, content. Without a filename it
// goes out as a plain text field, which is how the tests send a "file" that the service must not
// take for a file.
struct Part {
  std::string name;
  std::optional<std::string> filename;  // a file part when set
  std::string content;
};

// Multipart() neither escapes nor checks what it is given, so this text must not occur in a part's
// content. The same value has to stand in the Content-Type header, or the server can't split the
// body.
constexpr std::string_view kBoundary = "orvel-test-boundary-7MA4YWxkTrZu0gW";
// 4 MiB, 4194304 bytes: small enough that 8 MiB of zeros pass it.
constexpr int64_t kBundleBound = 4 << 20;

// Builds the body as multipart/form-data wants it: a part opens with "--boundary", a blank line
// ends its headers, and the CRLF after the content belongs to the next delimiter, not to the
// content. So a file arrives with exactly the bytes of `content`, which the tests of the size
// bound rely on. Names go in unescaped and must hold no quote.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// A tar (gzip-compressed with `gzip`) of the contents of `dir`, made by the system's tar.
std::string Tar(const std::string& dir, bool gzip = true) {
  // The archive lies beside `dir`, not in it, so tar does not pack its own output.
  const std::string out = dir + (gzip ? ".tar.gz" : ".tar");
  // With "-C dir ." the entries are named from the top of `dir`, as "./run", and carry no path of
  // the test machine.
  auto p = Process::Start({.argv = {"tar", gzip ? "-czf" : "-cf", out, "-C", dir, "."}});
  // An ASSERT can't be used in a function that returns a value, so a failed tar is recorded and
  // the test goes on with whatever the file holds.
  if (!p || p->Wait().exit_code != 0) ADD_FAILURE() << "tar of " << dir;
  return orvel::testutil::ReadFile(out);
}

// Ended means gone, or a zombie that nobody reaped yet.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
  // search is for the last one. The state letter follows two places on: in "123 (sleep) Z 1" the
  // parenthesis is at 10 and the Z at 12. A line that doesn't fit this counts as a live process.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// The members are built in the order they are declared and destroyed in reverse, and that order
// matters. TMPDIR is set before anything can ask for the temporary root, the queue exists before
// the service that is given it, and the HTTP server, declared last, goes first, so no request
// meets a service that is being destroyed.
class UploadAndExecuteTest : public ::testing::Test {
 protected:
  UploadAndExecuteTest() {
    // Written once the members are built but before SetUp starts the service. A test that wants
    // another mode overwrites the file.
    dev_.WriteFile("/var/lib/orvel-edge/security/settings.json", R"({"fileVerificationMode": "none"})");
  }
  void SetUp() override {
    // The tests run real programs, so a test body is entered only if "reboot" resolves to the
    // simulated platform's program and not to the machine's own.
    ASSERT_EQ(SimDevice::Which("reboot"), SimDevice::PlatformBin() + "/reboot");
    ASSERT_TRUE(svc_.Start());
  }

  // Status 0 means that no HTTP answer came; the body is then the client's error text as a JSON
  // string.
  struct Answer {
    int status = 0;
    json body;
  };
  Answer Upload(const std::string& query, const std::vector<Part>& parts) {
    return Send(query, Multipart(parts), "multipart/form-data; boundary=" + std::string(kBoundary));
  }
  Answer Send(const std::string& query, std::string body, const std::string& content_type) {
    HttpRequest req{.method = "POST", .url = "http://_/api/v1/system/upload-and-execute" + query,
                    .headers = {{"X-Auth-Username", "alice"}}, .body = std::move(body), .timeout = 120s,
                    .max_body_bytes = 0};
    // An empty type leaves the header out altogether, which is not the same request as one with an
    // empty header.
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
    auto r = server_.client().Do(req);
    if (!r) return {0, r.error().message()};
    // The last argument turns exceptions off: a body that isn't JSON becomes a discarded value and
    // shows up as a failed comparison instead of ending the test with a throw.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // The whole error body, for comparison as a whole: Refusal(400, "missing mode") is {"error":
  // {"code": 400, "message": "missing mode"}}. A further key in the answer would fail the test.
  static json Refusal(int status, const std::string& message) {
    return {{"error", {{"code", status}, {"message", message}}}};
  }
  static Part File(std::string name, std::string content) { return {"file", std::move(name), std::move(content)}; }

  // The upload's task, once it ended.
  task_manager::TaskPtr Ended(const Answer& a) {
    // Gives nullptr, with the failure already recorded, if the upload was not accepted or its task
    // is not in the queue, so callers must check the result before using it. If the 60 s pass, the
    // task comes back still active and the caller's check of the state fails too.
    EXPECT_EQ(a.status, 202) << a.body;
    if (a.status != 202) return nullptr;
    EXPECT_EQ(a.body["message"], "check the task manager for progress");
    auto task = queue_.GetTaskByID(a.body["data"]["id"].get<std::string>());
    EXPECT_TRUE(task);
    if (!task) return nullptr;
    EXPECT_TRUE(WaitFor([&] { return !IsActive(*task); }, 60s));
    return *task;
  }
  // Any state but these two counts as ended, whether the run completed, failed or was terminated.
  static bool IsActive(const task_manager::TaskPtr& t) {
    return t->State() == TaskState::kPending || t->State() == TaskState::kRunning;
  }
  // The upload directories there are now.
  static std::vector<std::string> UploadDirs() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing upload area gives an empty range instead of an exception, so
    // "no directories" also holds before the first upload has made the area.
    for (const auto& e : std::filesystem::directory_iterator(osi::general::UploadArea(), ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  ScratchDir tmp_{"orvel-uae"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};  // before the first TempRoot()
  SimDevice dev_;
  audit::client::testutil::FakeAudit audit_;
  task_manager::TaskQueue queue_{{.capacity = 0, .cleaner_period = 10ms}};
  testutil::TestBootstrap boot_;
  // A run may take 20 s; a task is kept, pending or ended, for longer than any test runs.
  // Bundles unpack to 4 MiB at most here.
  Service svc_{
      boot_, std::make_shared<osi::general::KRTProvider>(kBundleBound), queue_,
      task_manager::TaskLimits{
          .pending_ttl_minutes = 100000, .retention_ttl_minutes = 100000, .timeout_minutes = 1000, .minute = 20ms}};
  web::testutil::TestServer server_{boot_.router()};
};

// Where a request has two faults, the answer shows which check comes first: "?timeout=4" is
// refused for the missing mode, not for the time limit, and the first case has neither body nor
// Content-Type and still gets "missing mode", so the query is judged before the form. A new check
// belongs in this table at the place where it runs.
TEST_F(UploadAndExecuteTest, ChecksInTheirOrder) {
  const std::vector<Part> script = {File("hello.sh", "#!/bin/sh\necho hi\n")};
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  struct Case {
    std::string query;
    std::string body, content_type;
    json answer;
  } cases[] = {
      {"", "", "", Refusal(400, "missing mode")},
      {"?timeout=4", Multipart(script), multipart, Refusal(400, "missing mode")},
      {"?mode=file&timeout=4", Multipart(script), multipart,
       Refusal(400, "invalid timeout, must be between 5 and 1440 minutes")},
      {"?mode=file&timeout=1441", Multipart(script), multipart,
       Refusal(400, "invalid timeout, must be between 5 and 1440 minutes")},
      {"?mode=file&timeout=-5", Multipart(script), multipart,
       Refusal(400, "invalid timeout, must be between 5 and 1440 minutes")},
      {"?mode=file&timeout=ten", Multipart(script), multipart, Refusal(400, "invalid timeout")},
      {"?mode=file&timeout=", Multipart(script), multipart, Refusal(400, "invalid timeout")},
      // The time limit is looked at before the mode.
      {"?mode=zip&timeout=0", Multipart(script), multipart,
       Refusal(400, "invalid timeout, must be between 5 and 1440 minutes")},
      {"?mode=zip", Multipart(script), multipart, Refusal(400, "invalid type, must be file or bundle")},
      {"?mode=", Multipart(script), multipart, Refusal(400, "invalid type, must be file or bundle")},
      {"?mode=File", Multipart(script), multipart, Refusal(400, "invalid type, must be file or bundle")},
      {"?mode=zip&mode=file", Multipart(script), multipart, Refusal(400, "invalid type, must be file or bundle")},
      {"?mode=file", R"({"file":"x"})", "application/json",
       Refusal(400, "request Content-Type isn't multipart/form-data")},
      {"?mode=file", Multipart({{"other", "a.sh", "x"}}), multipart, Refusal(400, "http: no such file")},
      {"?mode=file", Multipart({{"file", std::nullopt, "a text field"}}), multipart,
       Refusal(400, "http: no such file")},
      {"?mode=file", Multipart({File("-rf.sh", "x")}), multipart,
       Refusal(400, validation::ErrInvalidFileName.message())},
      {"?mode=file", Multipart({File("a", "x")}), multipart, Refusal(400, validation::ErrInvalidFileName.message())},
      {"?mode=file", Multipart({File("run me.sh", "x")}), multipart,
       Refusal(400, validation::ErrInvalidFileName.message())},
      {"?mode=bundle", Multipart({File("b.tar", "not a tar at all, but long enough to be read as one.....")}),
       multipart, Refusal(500, "Unrecognized archive format")},
  };
  for (const Case& c : cases) {
    Answer a = Send(c.query, c.body, c.content_type);
    // The code inside the expected body serves as the expected HTTP status as well, so the two
    // can't drift apart in the table. Only the start of the request body is printed, since an
    // archive or a script would swamp the message.
    EXPECT_EQ(a.status, c.answer["error"]["code"]) << c.query << " " << c.body.substr(0, 80);
    EXPECT_EQ(a.body, c.answer) << c.query << " " << c.body.substr(0, 80);
  }
  // Looked at once after the loop, which covers all the refusals above: one directory, task or
  // audit record left by any of them fails here.
  EXPECT_THAT(UploadDirs(), IsEmpty());
  EXPECT_TRUE(queue_.GetAllTasks().empty());
  EXPECT_THAT(audit_.posts(), IsEmpty());

  // The limits themselves are accepted; a query parameter counts with its first value.
  for (const char* query : {"?mode=file&timeout=5", "?mode=file&timeout=1440", "?mode=file&mode=zip"}) {
    // At 20 ms a minute the lower limit gives the script 100 ms and the upper one 28.8 s. In the
    // last query the first mode, "file", wins; with "zip" it would be refused.
    auto task = Ended(Upload(query, script));
    ASSERT_TRUE(task) << query;
    EXPECT_EQ(task->State(), TaskState::kCompleted) << query << " " << task->ToJson().dump();
  }
}

// The script reports its own surroundings: its name, its working directory and what lies in it.
// That "ls" shows hello.sh alone proves that the run starts in a directory holding nothing but the
// upload.
TEST_F(UploadAndExecuteTest, FileRunsOnceInItsOwnDirectoryWhichGoesWithTheRun) {
  Answer a = Upload("?mode=file", {File("hello.sh", "#!/bin/sh\necho \"hello from $(basename \"$0\")\"\npwd\nls\n")});
  EXPECT_EQ(a.body["data"]["name"], "upload-and-execute");
  EXPECT_EQ(a.body["data"]["triggeredBy"], "alice");
  EXPECT_EQ(a.body["data"]["state"], "pending");
  // The query names no time limit, so the default from the fixture's task limits applies.
  EXPECT_EQ(a.body["data"]["taskConfig"]["timeoutMinutes"], 1000);
  auto task = Ended(a);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->State(), TaskState::kCompleted);
  const std::string log = task->Metadata()["log"];
  // The pattern must match the whole log, so a stray line before, between or after the three
  // expected ones fails the test. The number in the directory's name differs from run to run.
  EXPECT_THAT(log, ::testing::MatchesRegex("hello from hello.sh\n" + osi::general::UploadArea() +
                                           "/general-[0-9]+\nhello.sh\n"));
  // The key itself must be absent after a success, not merely hold an empty text.
  EXPECT_EQ(task->Metadata().count("error"), 0u);
  EXPECT_THAT(UploadDirs(), IsEmpty());

  // MA28 as "System", with the file's name and the task; the run's end posts nothing.
  ASSERT_EQ(audit_.posts().size(), 1u);
  // "detail" is JSON text inside a string, so it is compared character by character. This works
  // because the library writes an object's keys in sorted order, "filename" before "taskID".
  EXPECT_EQ(audit_.posts()[0], json({{"auditId", "MA28"},
                                     {"source", "System"},
                                     {"sourceIp", ""},
                                     {"message", "Upload and Execute file hello.sh"},
                                     {"detail", json({{"filename", "hello.sh"}, {"taskID", task->ID()}}).dump()}}));
}

// Covers a program that starts and exits with 3, whose output up to then is kept, and a file the
// kernel refuses to start. The second file's literal is split after \x7f because the E of "ELF" is
// a hex digit and would otherwise be read as part of the escape.
TEST_F(UploadAndExecuteTest, FailingProgramFailsTheTask) {
  auto task = Ended(Upload("?mode=file", {File("fail.sh", "#!/bin/sh\necho half done\nexit 3\n")}));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->State(), TaskState::kFailed);
  EXPECT_EQ(task->Metadata()["log"], "half done\n");
  EXPECT_THAT(task->Metadata()["error"], ::testing::MatchesRegex("failed to execute " + osi::general::UploadArea() +
                                                                  "/general-[0-9]+/fail.sh: exit status 3"));
  EXPECT_THAT(UploadDirs(), IsEmpty());

  // Not a program at all.
  task = Ended(Upload("?mode=file", {File("data.bin", std::string("\x7f" "ELF\x01\x02", 6))}));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->State(), TaskState::kFailed);
  EXPECT_THAT(task->Metadata()["error"], HasSubstr("exec format error"));
  EXPECT_THAT(UploadDirs(), IsEmpty());
}

TEST_F(UploadAndExecuteTest, Bundles) {
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> fill;
    bool gzip;
    std::optional<json> refusal;  // none: the run completes
  } cases[] = {
      {"run at the top, gzip",
       [](const std::string& d) {
         // The mode lacks the execute bit on purpose, and the run must complete all the same, so
         // it can't depend on the mode packed in the archive. The relative path to greet.sh
         // resolves only if the program starts in the top directory of the bundle.
         orvel::testutil::WriteFile(d + "/run", "#!/bin/sh\n. ./lib/greet.sh\n", 0644);
         orvel::testutil::WriteFile(d + "/lib/greet.sh", "echo greetings\n");
       },
       true, std::nullopt},
      {"run at the top, plain tar",
       [](const std::string& d) { orvel::testutil::WriteFile(d + "/run", "#!/bin/sh\necho plain\n", 0600); }, false,
       std::nullopt},
      {"run in a subdirectory",
       [](const std::string& d) { orvel::testutil::WriteFile(d + "/bin/run", "#!/bin/sh\necho x\n", 0755); }, true,
       Refusal(400, "file format invalid: run file not found in tar")},
      {"run a link to a system file",
       [](const std::string& d) { std::filesystem::create_symlink("/etc/passwd", d + "/run"); }, true,
       Refusal(400, "file format invalid: run is not a regular file")},
      {"run a link to a file of the bundle",
       [](const std::string& d) {
         // The link's target is a proper program within the bundle, and still the answer is a
         // refusal: "run" is judged by its own type, not by what it points to.
         orvel::testutil::WriteFile(d + "/real", "#!/bin/sh\necho x\n", 0755);
         std::filesystem::create_symlink("real", d + "/run");
       },
       true, Refusal(400, "file format invalid: run is not a regular file")},
      {"run a directory",
       [](const std::string& d) { orvel::testutil::WriteFile(d + "/run/run", "#!/bin/sh\necho x\n", 0755); }, true,
       Refusal(400, "file format invalid: run is not a regular file")},
  };
  for (const Case& c : cases) {
    // `c` refers to an element of the array, so the pointer difference is its index: "bundle-0",
    // "bundle-1" and so on. Separate directories keep one case's files out of the next one's
    // archive.
    const std::string dir = tmp_ / ("bundle-" + std::to_string(&c - cases));
    std::filesystem::create_directories(dir);
    c.fill(dir);
    // The plain tar is sent under the name bundle.tgz too, so the format has to be found from the
    // content and not from the extension.
    Answer a = Upload("?mode=bundle", {File("bundle.tgz", Tar(dir, c.gzip))});
    if (c.refusal) {
      EXPECT_EQ(a.body, *c.refusal) << c.what;
    } else {
      auto task = Ended(a);
      ASSERT_TRUE(task) << c.what;
      EXPECT_EQ(task->State(), TaskState::kCompleted) << c.what << ": " << task->Metadata()["error"];
    }
    EXPECT_THAT(UploadDirs(), IsEmpty()) << c.what;
  }
  EXPECT_EQ(audit_.posts().size(), 2u);  // the two that were queued
}

// What a bundle holds is the uploader's fault (400), and the answer names the entry,
// never the daemon's own directories; nothing is kept and nothing queued.
TEST_F(UploadAndExecuteTest, RefusedBundleContent) {
  const std::string program = "#!/bin/sh\necho x\n";
  // The cases need archives that tar doesn't make by default. "-P" stops it from stripping a
  // leading "/" or "../", and "--transform" rewrites the entry's name while packing: "./x" becomes
  // "../x".
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> fill;
    std::vector<std::string> tar_args;  // after "-C dir"
    std::string message;
  } cases[] = {
      {"an entry that climbs out",
       [&](const std::string& d) { orvel::testutil::WriteFile(d + "/x", program, 0755); },
       {"-P", "--transform", "s,^\\./x,../x,", "./x"},
       "illegal file path: ../x"},
      {"an absolute path",
       [&](const std::string& d) { orvel::testutil::WriteFile(d + "/run", program, 0755); },
       {"-P", "--transform", "s,^\\./run,/opt/run,", "./run"},
       "illegal file path: /opt/run: an absolute path"},
      {"a hard link",
       [&](const std::string& d) {
         // Both names share one inode, so tar stores the first as a file and the second as a link
         // to it. The 49 in the message is the character code of '1', the tar type flag of a hard
         // link.
         orvel::testutil::WriteFile(d + "/run", program, 0755);
         std::filesystem::create_hard_link(d + "/run", d + "/run2");
       },
       {"."},
       "unsupported type: 49 in ./run2"},
      // A few kilobytes of gzip that unpack beyond the bound: refused before writing.
      {"a bomb",
       [&](const std::string& d) {
         // The "actual" size is the sum over both files: 17 bytes of program and 8388608 of zeros
         // make 8388625, against a bound of 4194304.
         orvel::testutil::WriteFile(d + "/run", program, 0755);
         orvel::testutil::WriteFile(d + "/zeros", std::string(8 << 20, '\0'));
       },
       {"."},
       "uncompressed size exceeds max size: actual " + std::to_string(program.size() + (8 << 20)) + ", max " +
           std::to_string(kBundleBound)},
  };
  for (const Case& c : cases) {
    const std::string dir = tmp_ / ("refused-" + std::to_string(&c - cases));
    std::filesystem::create_directories(dir);
    c.fill(dir);
    // Sorting fixes the order of the entries, which otherwise follows the directory's. The
    // hard-link case needs "run" before "run2", or the message would name the other file.
    std::vector<std::string> argv = {"tar", "--sort=name", "-czf", dir + ".tgz", "-C", dir};
    argv.insert(argv.end(), c.tar_args.begin(), c.tar_args.end());
    auto tar = Process::Start({.argv = argv});
    ASSERT_TRUE(tar && tar->Wait().exit_code == 0) << c.what;
    const std::string tgz = orvel::testutil::ReadFile(dir + ".tgz");
    // Keeps the bomb honest: 8 MiB of zeros must shrink below 64 KiB, so that the refusal comes
    // from the unpacked size and not from the size of the upload.
    ASSERT_LT(tgz.size(), 64u << 10) << c.what;
    Answer a = Upload("?mode=bundle", {File("bundle.tgz", tgz)});
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(a.body, Refusal(400, c.message)) << c.what;
    EXPECT_THAT(UploadDirs(), IsEmpty()) << c.what;
  }
  EXPECT_TRUE(queue_.GetAllTasks().empty());
  EXPECT_THAT(audit_.posts(), IsEmpty());
}

TEST_F(UploadAndExecuteTest, HundredMebibytesAndNotOneByteMore) {
  std::string program = "#!/bin/sh\necho big\nexit 0\n";
  // The padding brings the file to exactly the bound. It stands after "exit 0", so the shell never
  // gets to run it, and the form's headers come on top, which shows that the bound counts the file
  // and not the request body.
  program.resize(kMaxUploadBytes, '#');
  auto task = Ended(Upload("?mode=file", {File("big.sh", program)}));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->State(), TaskState::kCompleted);
  EXPECT_EQ(task->Metadata()["log"], "big\n");

  program.push_back('#');
  EXPECT_EQ(Upload("?mode=file", {File("big.sh", program)}).body, Refusal(400, "file size too large, max 100MB"));

  // The bound holds while the body streams: a body that declares 200 MiB is answered as
  // soon as its part passes 100 MiB, and the connection closes unread. The server may
  // close before the last bytes are written, so the send itself may fail. The header goes
  // out as the connection opens, the program from where it lies: copying 100 MiB into one
  // request may take a loaded machine longer than the server waits for a header after
  // the accept, and a connection whose header comes later is closed unanswered.
  const std::string empty_part = Multipart({File("big.sh", "")});
  // Everything up to the first byte of the file's content. The cut is at the first blank line of
  // an otherwise empty part, plus 4 for the "\r\n\r\n" itself. The declared length is twice the
  // bound, far more than is ever sent, so a server that waited for the whole body would not answer
  // within the 30 s below.
  const std::string start =
      "POST /api/v1/system/upload-and-execute?mode=file HTTP/1.1\r\nHost: _\r\nContent-Type: "
      "multipart/form-data; boundary=" +
      std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(2 * kMaxUploadBytes) + "\r\n\r\n" +
      empty_part.substr(0, empty_part.find("\r\n\r\n") + 4);
  const std::string past_the_bound(100, '#');
  int fd = web::testutil::ConnectRaw(server_.socket());
  ASSERT_GE(fd, 0);
  (void)(web::testutil::SendRaw(fd, start) && web::testutil::SendRaw(fd, program) &&
         web::testutil::SendRaw(fd, past_the_bound));
  bool closed = false;
  const std::string got = web::testutil::RecvUntil(fd, "", 30s, &closed);
  ::close(fd);
  // A search from the right that starts at position 0 can only match there, so this tests for a
  // prefix.
  EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got.substr(0, 200);
  EXPECT_THAT(got, HasSubstr(Refusal(400, "file size too large, max 100MB").dump()));
  EXPECT_TRUE(closed);

  EXPECT_THAT(UploadDirs(), IsEmpty());
  // The one task is that of the file that just fits; neither refused upload was queued.
  EXPECT_EQ(queue_.GetAllTasks().size(), 1u);
}

TEST_F(UploadAndExecuteTest, VerificationComesAfterTheFormChecksAndBeforeTheUploadDirectory) {
  // The service is already running with the mode "none", so this also requires the mode to be read
  // after the start.
  dev_.WriteFile("/var/lib/orvel-edge/security/settings.json", R"({"fileVerificationMode": "checksum"})");
  const std::string script = "#!/bin/sh\necho checked\n";
  EXPECT_EQ(Upload("?mode=file", {File("ok.sh", script)}).body,
            Refusal(400, "missing 'checksum' in form-data for checksum verification"));
  EXPECT_EQ(Upload("?mode=file", {File("ok.sh", script), {"checksum", "ok.sh.sha512", std::string(128, '0')}}).body,
            Refusal(400, "checksum verification failed"));
  EXPECT_THAT(UploadDirs(), IsEmpty());

  // sha512sum prints the digest, two spaces and "-" for its standard input. A SHA-512 digest is
  // 512 bits at 4 bits a hex digit, so the first 128 characters are the digest alone.
  auto sha = Process::Start({.argv = {"sha512sum"}, .stdin_data = script});
  ASSERT_TRUE(sha);
  ASSERT_EQ(sha->Wait().exit_code, 0);
  auto task =
      Ended(Upload("?mode=file", {File("ok.sh", script), {"checksum", "ok.sh.sha512", sha->out().substr(0, 128)}}));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Metadata()["log"], "checked\n");
}

TEST_F(UploadAndExecuteTest, TerminatedRunTakesItsWholeProcessGroup) {
  const std::string pidfile = tmp_ / "grandchild.pid";
  // The script puts the sleep in the background, records its process id and then waits, so the run
  // has a child of its own when it is terminated. Ending the shell alone would leave the sleep
  // running.
  auto a = Upload("?mode=file", {File("wait.sh", "#!/bin/sh\nsleep 60 &\necho $! > " + pidfile + "\nwait\n")});
  ASSERT_EQ(a.status, 202);
  const std::string id = a.body["data"]["id"];
  // The shell creates the file before echo writes to it. Waiting for existence alone could read an
  // empty file, on which stoi throws.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
  const pid_t grandchild = std::stoi(orvel::testutil::ReadFile(pidfile));
  ASSERT_TRUE(queue_.TerminateTask(id));
  auto task = *queue_.GetTaskByID(id);
  ASSERT_TRUE(WaitFor([&] { return !IsActive(task); }, 30s));
  EXPECT_EQ(task->State(), TaskState::kTerminated);
  // The process may end a little after the task does, hence the wait. A zombie counts as ended,
  // since reaping an orphan is up to whichever process inherits it.
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(grandchild); }));
  // Only after a failed check: the sleep must not outlive the test.
  if (!ProcessEnded(grandchild)) ::kill(grandchild, SIGKILL);
  EXPECT_THAT(UploadDirs(), IsEmpty());
}

TEST_F(UploadAndExecuteTest, TimeLimitEndsTheRun) {
  // Five minutes of 20 ms, and twice as long while a loaded machine has not yet started
  // the script by then: what it wrote before its time ended stays in the log.
  std::string log;
  // The limits are 5, 10, 20 and so on up to 320 minutes, that is 100 ms to 6.4 s, and the loop
  // stops at the first run that logged something. Runs that ended too early must still fail with
  // the deadline error. "exec" makes the sleep take the shell's place, so there is one process to
  // end.
  for (int minutes = 5; log.empty() && minutes <= 320; minutes *= 2) {
    auto task = Ended(Upload("?mode=file&timeout=" + std::to_string(minutes),
                             {File("slow.sh", "#!/bin/sh\necho started\nexec sleep 60\n")}));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->State(), TaskState::kFailed);
    EXPECT_EQ(task->Metadata()["error"], "context deadline exceeded");
    log = task->Metadata()["log"];
  }
  EXPECT_EQ(log, "started\n");
  EXPECT_THAT(UploadDirs(), IsEmpty());
}

// A task that never runs gives its directory back: terminated while pending, or
// forgotten when its pending time passes.
TEST_F(UploadAndExecuteTest, TasksThatNeverRunLeaveNothing) {
  // The first script loops until this file exists and so holds the queue, which keeps the uploads
  // after it pending for as long as the test needs.
  const std::string gate = tmp_ / "gate";
  auto blocker =
      Upload("?mode=file", {File("block.sh", "#!/bin/sh\nwhile [ ! -e " + gate + " ]; do sleep 0.01; done\n")});
  ASSERT_EQ(blocker.status, 202);
  auto waiting = Upload("?mode=file", {File("never.sh", "#!/bin/sh\necho ran\n")});
  ASSERT_EQ(waiting.status, 202);
  // The second task has not run, yet its directory is there: it is made at the upload, not at the
  // start of the run.
  EXPECT_EQ(UploadDirs().size(), 2u);
  ASSERT_TRUE(queue_.TerminateTask(waiting.body["data"]["id"]));

  // The queue forgets a pending task after its pending time (two minutes of 20 ms here).
  testutil::TestBootstrap boot2;
  // A second service on the same queue, so that its task waits behind the same blocker but with a
  // pending time of its own: 2 minutes of 20 ms are 40 ms. The fixture's tasks keep their long
  // limits and are not forgotten meanwhile.
  Service expiring(boot2, std::make_shared<osi::general::KRTProvider>(), queue_,
                   task_manager::TaskLimits{.pending_ttl_minutes = 2, .retention_ttl_minutes = 1000,
                                            .timeout_minutes = 1000, .minute = 20ms});
  ASSERT_TRUE(expiring.Start());
  web::testutil::TestServer server2(boot2.router());
  HttpRequest req{.method = "POST", .url = "http://_/api/v1/system/upload-and-execute?mode=file",
                  .headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                  .body = Multipart({File("late.sh", "#!/bin/sh\necho ran\n")}), .timeout = 60s, .max_body_bytes = 0};
  auto late = server2.client().Do(req);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->status, 202) << late->body;
  const std::string late_id = json::parse(late->body)["data"]["id"];
  ASSERT_TRUE(WaitFor([&] { return !queue_.GetTaskByID(late_id); }));
  // Once forgotten, its directory goes; the blocker's and the terminated one's stay.
  EXPECT_TRUE(WaitFor([&] { return UploadDirs().size() == 2; })) << UploadDirs().size();

  // Opens the gate: the blocker ends and the queue can move on to the terminated task, whose
  // directory was still counted above.
  orvel::testutil::WriteFile(gate, "");
  auto terminated = *queue_.GetTaskByID(waiting.body["data"]["id"]);
  ASSERT_TRUE(WaitFor([&] { return !IsActive(terminated); }, 30s));
  EXPECT_EQ(terminated->State(), TaskState::kTerminated);
  EXPECT_EQ(terminated->Metadata()["log"], "");
  EXPECT_TRUE(WaitFor([&] { return UploadDirs().empty(); }));
}

// The extraction stops at the free space of the upload directory's file system: a few
// kilobytes of gzip that unpack to 8 MiB on a 2 MiB file system.
TEST(UploadAndExecuteSmallDiskTest, CompressedBundleLargerThanTheFileSystem) {
  // Declared first and therefore removed last, after the file system mounted inside it is gone.
  ScratchDir tmp("orvel-uae-small");
  // A mount namespace of this test's own, made while the process has one thread.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // A new namespace starts with mounts that may still be shared with the old one. Making them
  // private, down the whole tree, keeps the tmpfs below from showing up outside this test.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string disk = tmp / "disk";
  std::filesystem::create_directory(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=0755"), 0) << std::strerror(errno);
  // Unmounts on every way out, a failed ASSERT included. It stands before the service and the
  // server, so it runs after both are destroyed, and the lazy detach works even if a file there is
  // still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  // Set only once the disk is mounted and before the service is built, so that the upload area
  // falls on the small file system.
  ScopedEnv tmpdir("TMPDIR", disk.c_str());

  SimDevice dev;
  dev.WriteFile("/var/lib/orvel-edge/security/settings.json", R"({"fileVerificationMode": "none"})");
  task_manager::TaskQueue queue({.capacity = 0, .cleaner_period = 10ms});
  testutil::TestBootstrap boot;
  // No bundle bound is passed here, unlike in the fixture, so it is the free space that must stop
  // the extraction.
  Service svc(boot, std::make_shared<osi::general::KRTProvider>(), queue);
  ASSERT_TRUE(svc.Start());
  web::testutil::TestServer server(boot.router());

  // The bundle and its archive lie beside the disk, not on it, so the test's own files take none
  // of the 2 MiB.
  const std::string bundle = tmp / "bundle";
  orvel::testutil::WriteFile(bundle + "/run", "#!/bin/sh\necho x\n", 0755);
  orvel::testutil::WriteFile(bundle + "/zeros", std::string(8 << 20, '\0'));
  const std::string tgz = Tar(bundle);
  // The upload itself must fit the disk easily; only then does the refusal speak of the unpacked
  // size.
  ASSERT_LT(tgz.size(), 64u << 10);
  HttpRequest req{.method = "POST", .url = "http://_/api/v1/system/upload-and-execute?mode=bundle",
                  .headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                  .body = Multipart({{"file", "bundle.tgz", tgz}}), .timeout = 60s, .max_body_bytes = 0};
  auto r = server.client().Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The maximum follows the space free at that moment, so the pattern fixes the wording and leaves
  // the numbers open.
  EXPECT_THAT(json::parse(r->body)["error"]["message"].get<std::string>(),
              ::testing::MatchesRegex("uncompressed size exceeds max size: actual [0-9]+, max [0-9]+"));
  std::error_code ec;
  // Stricter than UploadDirs(): if the area doesn't exist, is_empty gives false and the message
  // names the error.
  EXPECT_TRUE(std::filesystem::is_empty(osi::general::UploadArea(), ec)) << ec.message();
  EXPECT_TRUE(queue.GetAllTasks().empty());
}

}  // namespace
}  // namespace orvel::edge::api::general
