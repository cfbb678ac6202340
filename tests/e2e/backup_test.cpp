// Backup in the real daemon on a simulated device, over its socket: the tasks, the
// download and the upload of the archive, the partition checks, with the system-
// management tool's stand-in (real files), data partitions as directories of the
// device, and the daemon's own audit service.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "common/tar/archive_testutil.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tar::testutil::ArchiveBuilder;
using nlohmann::json;
using platform::testutil::ErrorEnvelope;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A plain character pointer, so it is wrapped in std::string wherever a route is appended; two
// pointers cannot be added.
constexpr const char* kBase = "/api/v1/system/backup";
// Info files built with this name pass the upload's model check. Some expected texts below spell
// the name out and have to change with it.
constexpr const char* kModel = "KRT3-ME220-LX";  // the simulated device's


// Uploads go unverified unless a test asks for a mode.
void SetVerificationMode(const SimDevice& dev, const std::string& mode) {
  // For "none" the file holds {"fileVerificationMode":"none"}. It is written while the daemon
  // runs, and the next upload has to follow it without a restart.
  dev.WriteFile("/var/lib/orvel-edge/security/settings.json", json({{"fileVerificationMode", mode}}).dump());
}

// Each test gets its own scratch directory, device and daemon, so no backup, task or recorded tool
// call carries over from one test to the next.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon member is constructed before SetUp runs. A fatal failure here keeps the test body
    // from running against a daemon that is not up.
    ASSERT_TRUE(daemon_.ready());
    SetVerificationMode(dev_, "none");
  }

  // The form arguments name files as "@path", so bytes made in memory have to be put on disk
  // first.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = scratch_.path() + "/" + name;
    orvel::testutil::WriteFile(path, bytes);
    return path;
  }
  // The partition goes into the query as given, so a caller passes it already percent-encoded. The
  // file name sent has a space and parentheses, which the daemon must accept.
  SimDaemon::Answer UploadBytes(const std::string& bytes, const std::string& partition = "SDp1") {
    return daemon_.Upload(std::string(kBase) + "/upload?partition=" + partition,
                          {"file=@" + Write("upload.tar", bytes) + ";filename=backup upload (1).tar"});
  }
  // Expects the 202 of a queued task and waits for the task named by data.id. On another status
  // the failure is recorded and a null value returned; looking up "state" in that gives null, so
  // the caller's comparison fails rather than throws.
  json RunTask(const SimDaemon::Answer& queued) {
    EXPECT_EQ(queued.status, 202) << queued.body;
    if (queued.status != 202) return {};
    return daemon_.WaitTask(json::parse(queued.body)["data"]["id"]);
  }

  orvel::testutil::ScratchDir scratch_{"backup-e2e"};
  SimDevice dev_;
  // Declared after the device it runs on: members are destroyed in reverse order, so the daemon
  // goes first and the device outlives it.
  SimDaemon daemon_{dev_};
};

// Follows one backup all the way: created on the system disk, downloaded, put onto SDp1, sent
// again under checksum verification and at last replaced by a compressed one. The later steps use
// the downloaded file and the first info, so their order matters.
TEST_F(BackupTest, CreateDownloadAndUploadElsewhere) {
  // With no backup the plain query answers an empty object, while the download is an error.
  EXPECT_EQ(daemon_.Call("GET", kBase).body, R"({"data":{}})");
  EXPECT_EQ(json::parse(daemon_.Call("GET", std::string(kBase) + "/download").body),
            ErrorEnvelope(400, "no backup available"));

  // The user name given in the header must come back as the task's triggeredBy.
  json task = RunTask(daemon_.Call("POST", std::string(kBase) + "/create", R"({"compress":false,"mode":"hot"})",
                                   {"-H", "X-Auth-Username: alice"}));
  EXPECT_EQ(task["name"], "backup-create");
  EXPECT_EQ(task["triggeredBy"], "alice");
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "systemBackup");  // MA01
  json info = json::parse(daemon_.Call("GET", kBase).body)["data"];
  EXPECT_EQ(info["backupDir"], "/boot_device/p3/backup");
  // Nothing was compressed, so both sizes must be equal.
  EXPECT_EQ(info["compressedSize"]["value"], info["size"]["value"]);

  // The download: named after the device, a plain tar of "backup.tar*" then "info".
  const std::string tar = scratch_.path() + "/download.tar";
  const std::string headers = scratch_.path() + "/headers";
  // The body goes to one file through -o and the response head to another through -D, so each can
  // be examined by itself.
  SimDaemon::Answer got = daemon_.Call("GET", std::string(kBase) + "/download", "", {"-o", tar, "-D", headers});
  EXPECT_EQ(got.status, 200);
  const std::string head = orvel::testutil::ReadFile(headers);
  EXPECT_THAT(head, HasSubstr("Content-Type: application/x-tar\r\n"));
  // The declared length is compared with the bytes that really arrived.
  EXPECT_THAT(head, HasSubstr(fmt::format("Content-Length: {}\r\n", fs::file_size(tar))));
  // MatchesRegex has to match the whole text, hence the padding at both ends. Only the digits of
  // the date and time are left open; the model and the version part must be exact.
  EXPECT_THAT(head, MatchesRegex("(.|\r|\n)*Content-Disposition: attachment; filename=\"KRT3-ME220-LX_"
                                 "KRT3_ME220_LX_1\\.4\\.0_Build_24030509_LX-20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]-"
                                 "[0-9][0-9]-[0-9][0-9]-backup\\.tar\"\r\n(.|\r|\n)*"));
  SimDaemon::Ran listed = SimDaemon::Run({"tar", "-tf", tar});
  EXPECT_EQ(listed.out, "backup.tar\ninfo\n") << listed.err;
  // With -O tar writes the member to its standard output, so the text can be compared with the
  // device's file without unpacking anything.
  SimDaemon::Ran extracted = SimDaemon::Run({"tar", "-xOf", tar, "info"});
  EXPECT_EQ(extracted.out, dev_.ReadFile("/boot_device/p3/backup/info"));

  // Up again, onto a data partition: the same backup there.
  dev_.SetPartition("SDp1", true, "/media/SDp1");
  // Marks how many tool calls were made so far, so that the upload's own can be told apart below.
  const size_t before = dev_.Calls().size();
  got = daemon_.Upload(std::string(kBase) + "/upload?partition=SDp1", {"file=@" + tar});
  ASSERT_EQ(got.status, 200) << got.body;
  json up = json::parse(got.body)["data"];
  EXPECT_EQ(up["backupDir"], "/media/SDp1");
  // The time and size are those of the original backup, not of the moment it was uploaded.
  EXPECT_EQ(up["createTime"], info["createTime"]);
  EXPECT_EQ(up["size"], info["size"]);
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/backup.tar"), dev_.ReadFile("/boot_device/p3/backup/backup.tar"));
  // The device's data are root's alone, whatever modes the archive gave its files.
  for (const char* name : {"/media/SDp1/backup.tar", "/media/SDp1/info"}) {
    // An equality, not a test of single bits: the mode must be exactly 0600.
    EXPECT_EQ(fs::status(dev_.Path(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  // Cutting off the first calls leaves those of the upload. Their order is the point: the
  // partition is looked up, the old backup deleted, the partition looked up again, and only then
  // the new backup's info read.
  std::vector<std::string> calls = dev_.Calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  // The partition back-end's own look at the system disk aside.
  std::erase_if(calls, [](const std::string& c) { return c.rfind("ov-", 0) != 0; });
  // (The model comes from the identity the daemon read once at its start.)
  EXPECT_THAT(calls, ElementsAre("ov-interface-mgmt partition SDp1 --json",
                                 "ov-system-mgmt backup delete -y --directory /media/SDp1",
                                 "ov-interface-mgmt partition SDp1 --json",
                                 "ov-system-mgmt backup info --json --directory /media/SDp1"));

  // Verified by checksum: refused without it, accepted with it.
  SetVerificationMode(dev_, "checksum");
  got = daemon_.Upload(std::string(kBase) + "/upload?partition=SDp1", {"file=@" + tar});
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, "missing 'checksum' in form-data for checksum verification"));
  // sha512sum prints the digest, then the file's name. 512 bits at four bits a hex digit are 128
  // characters, so the cut leaves the digest alone.
  const std::string sum = SimDaemon::Run({"sha512sum", tar}).out.substr(0, 128);
  // The checksum is a second file in the form; the line end after the digest must not spoil the
  // comparison.
  got = daemon_.Upload(std::string(kBase) + "/upload?partition=SDp1",
                       {"file=@" + tar, "checksum=@" + Write("sum.txt", sum + "\n") + ";filename=backup.sha512"});
  EXPECT_EQ(got.status, 200) << got.body;
  // The next upload carries no checksum and would be refused in the mode just tested.
  SetVerificationMode(dev_, "none");

  // A compressed backup with "./info" whose model has further words is accepted.
  const std::string tgz = ArchiveBuilder(true)
                              .File("./info", std::string("MODEL_NAME = ") + kModel + " rev B\r\nTYPE=cold\n")
                              .File("./backup.tar.gz", "not really")
                              .Finish();
  // The bytes are compressed while the name sent ends in ".tar", so the format has to be
  // recognised from the content.
  got = UploadBytes(tgz);
  ASSERT_EQ(got.status, 200) << got.body;
  // The inner file is no gzip data, yet it must arrive as sent: the upload does not test what the
  // inner archive holds.
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/backup.tar.gz"), "not really");
  EXPECT_FALSE(fs::exists(dev_.Path("/media/SDp1/backup.tar")));  // the tool deleted the old one
}

// A real backup is made first and its bytes kept. After every refused upload both files must still
// be equal to them, and the tool's calls at the end must hold no delete.
TEST_F(BackupTest, RefusedUploadsLeaveThePresentBackupAlone) {
  dev_.SetPartition("SDp1", true, "/media/SDp1");
  // Compression is asked for, so the archive to look for is backup.tar.gz.
  json task = RunTask(daemon_.Call("POST", std::string(kBase) + "/create?partition=SDp1",
                                   R"({"compress":true,"mode":"hot"})"));
  ASSERT_EQ(task["state"], "completed") << task;
  const std::string old_archive = dev_.ReadFile("/media/SDp1/backup.tar.gz");
  const std::string old_info = dev_.ReadFile("/media/SDp1/info");
  // Were the original empty, the comparisons in the loop would prove little.
  ASSERT_FALSE(old_archive.empty());

  const std::string info = std::string("MODEL_NAME=") + kModel + "\n";
  // These are 307200 bytes, the "needed" figure of the first case. The cut at 102400 bytes loses
  // 1536 to the info's header, its one data block and this file's header, which leaves the 100864
  // "available".
  const std::string big = std::string(300 * 1024, 'b');
  const std::string whole = ArchiveBuilder().File("info", info).File("backup.tar", big).Finish();
  // Where one member is at fault, a valid info stands before it, so the refusal can only be due to
  // that member.
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    std::string message;  // empty: any
  } cases[] = {
      // Files that are no archive, or not all of one: the client's fault, told as the
      // archive reader tells it.
      {"cut short", whole.substr(0, 100 * 1024), 400,
       "Truncated input file (needed 307200 bytes, only 100864 available)"},
      {"not an archive", "just some notes\n", 400, "failed to read tar header: Unrecognized archive format"},
      {"random bytes", std::string(20000, '\x9c'), 400, "failed to read tar header: Unrecognized archive format"},
      {"gzip junk", std::string("\x1f\x8b") + std::string(5000, 'z'), 400,
       "failed to create gzip reader: Unrecognized archive format"},
      // Nothing but a backup's own files, as regular files: no other names, no links.
      {"climbs out", ArchiveBuilder().File("info", info).File("../x", "x").Finish(), 400, "not a backup file: ../x"},
      {"link then a file through it",
       ArchiveBuilder().File("info", info).Symlink("l", scratch_.path()).File("l/evil", "x").Finish(), 400,
       "not a backup file: l"},
      {"the archive a link", ArchiveBuilder().File("info", info).Symlink("backup.tar", "/etc/shadow").Finish(), 400,
       "not a backup file: backup.tar"},
      {"an extra member", ArchiveBuilder().File("info", info).File("backup.tar", "x").File("notes", "x").Finish(), 400,
       "not a backup file: notes"},
      {"a directory", ArchiveBuilder().File("info", info).Dir("backup.tar.d").Finish(), 400,
       "not a backup file: backup.tar.d/"},
      {"another model", ArchiveBuilder().File("info", "MODEL_NAME=KRT5-XX\n").File("backup.tar", "x").Finish(), 400,
       "model name mismatch: backup is for 'KRT5-XX', but current device is 'KRT3-ME220-LX'"},
      {"no info", ArchiveBuilder().File("backup.tar", "x").Finish(), 400, "info file not found in backup archive"},
      {"empty model", ArchiveBuilder().File("info", "# none\nMODEL_NAME=\n").Finish(), 400,
       "MODEL_NAME not found in info file"},
      {"a device file", ArchiveBuilder().File("info", info).Special("null", AE_IFCHR).Finish(), 400,
       "not a backup file: null"},
  };
  for (const Case& c : cases) {
    // Puts the case's name into each failure message of this round.
    SCOPED_TRACE(c.what);
    SimDaemon::Answer got = UploadBytes(c.bytes);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(c.status, c.message));
    }
    EXPECT_EQ(dev_.ReadFile("/media/SDp1/backup.tar.gz"), old_archive);
    EXPECT_EQ(dev_.ReadFile("/media/SDp1/info"), old_info);
    // Had the link "l" been made and followed, "l/evil" would have landed in the scratch
    // directory.
    EXPECT_FALSE(fs::exists(scratch_.path() + "/evil"));
    // Seen from /media/SDp1, "../x" is /media/x.
    EXPECT_FALSE(fs::exists(dev_.Path("/media/x")));
  }
  // None of them got as far as the tool's delete.
  EXPECT_THAT(dev_.Calls("ov-system-mgmt"),
              ElementsAre("ov-system-mgmt backup info --json --directory /media/SDp1",
                          "ov-system-mgmt backup create -y --no-progress --compress --hot --directory /media/SDp1"));

  // Form errors.
  SimDaemon::Answer got = daemon_.Upload(std::string(kBase) + "/upload", {"other=@" + Write("x", "x")});
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, "missing 'file' in form-data"));
  // The content "x" is no archive either; the message about the name shows that the name is
  // checked first.
  got = daemon_.Upload(std::string(kBase) + "/upload", {"file=@" + Write("x", "x") + ";filename=-x.tar"});
  EXPECT_EQ(got.status, 400);
  EXPECT_THAT(got.body, HasSubstr("invalid filename"));
}

// Sends each bad partition to every backup route. The GET routes are compared in full and their
// lookups counted, the POST routes and the upload by status. At the end the backup tool must not
// have been called, nor any task queued.
TEST_F(BackupTest, PartitionsAreCheckedBeforeAnyToolRuns) {
  dev_.SetPartition("SDp2", false, "");
  dev_.SetPartition("SYS", true, "/boot_device/p3");
  // This mount point is not below /boot_device but only begins with the same letters; it is
  // expected to be refused like the real system partition.
  dev_.SetPartition("SYS2", true, "/boot_device_extra");
  const std::string bad_name = "invalid name: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are "
                               "allowed, and length must be between 1 and 32 characters";
  struct Case {
    // Written as it stands in the query: "a%2Fb" decodes to a name with a slash. The 33 letters of
    // the first case are one more than the limit of 32.
    std::string partition;
    int status;
    std::string message;
    // A name that breaks the naming rule must be refused without a lookup; the others can be
    // judged only after the interface tool has answered.
    bool asks_interface_manager;
  } cases[] = {
      {std::string(33, 'p'), 400, bad_name, false},
      {"a%2Fb", 400, bad_name, false},
      {"-x", 400, bad_name, false},
      {"nosuch", 400, "partition not found, please check the partition name", true},
      {"SDp2", 409, "partition not mounted, please mount it first", true},
      {"SYS", 400, "partition not allowed, do not specify system partition", true},
      {"SYS2", 400, "partition not allowed, do not specify system partition", true},
  };
  for (const Case& c : cases) {
    for (const std::string route : {"", "/estimate", "/download"}) {
      SCOPED_TRACE(c.partition + route);
      // The calls of earlier rounds stay in the record, so the difference is checked: exactly one
      // lookup for this request, or none.
      const size_t before = dev_.Calls("ov-interface-mgmt").size();
      SimDaemon::Answer got = daemon_.Call("GET", std::string(kBase) + route + "?partition=" + c.partition);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(json::parse(got.body), ErrorEnvelope(c.status, c.message));
      EXPECT_EQ(dev_.Calls("ov-interface-mgmt").size() - before, c.asks_interface_manager ? 1u : 0u);
    }
    // The body is a valid one for create, so a refusal there is due to the partition alone.
    for (const std::string route : {"/create", "/restore", "/delete"}) {
      SimDaemon::Answer got = daemon_.Call("POST", std::string(kBase) + route + "?partition=" + c.partition,
                                           R"({"compress":false,"mode":"hot"})");
      EXPECT_EQ(got.status, c.status) << route;
    }
    // The archive's own check comes first; this one passes it.
    SimDaemon::Answer got =
        UploadBytes(ArchiveBuilder().File("info", std::string("MODEL_NAME=") + kModel + "\n").Finish(), c.partition);
    EXPECT_EQ(got.status, c.status) << "upload " << c.partition;
  }
  EXPECT_THAT(dev_.Calls("ov-system-mgmt"), ElementsAre());
  // A refusal comes at once, as the answer to the request, and leaves no failed task behind.
  EXPECT_EQ(daemon_.Call("GET", "/api/v1/system/tasks").body, R"({"count":0,"data":[]})");
}

// Covers how the body's two fields and the partition become the tool's arguments, how wrong bodies
// are answered, and what an estimate reports when space is short.
TEST_F(BackupTest, CreateLinesBodiesAndEstimates) {
  dev_.SetPartition("SDp1", true, "/media/SDp1");
  const std::string create = std::string(kBase) + "/create";
  // Each task is waited for before the next is asked for, so the recorded lines come in a fixed
  // order.
  EXPECT_EQ(RunTask(daemon_.Call("POST", create, R"({"compress":false,"mode":"hot"})"))["state"], "completed");
  EXPECT_EQ(RunTask(daemon_.Call("POST", create, R"({"compress":true,"mode":"cold"})"))["state"], "completed");
  EXPECT_EQ(RunTask(daemon_.Call("POST", create + "?partition=SDp1", R"({"compress":true,"mode":"hot"})"))["state"],
            "completed");
  std::vector<std::string> creates;
  for (const std::string& c : dev_.Calls("ov-system-mgmt")) {
    // Drops the tool's other calls, such as the info lookups. An estimate's line holds " create "
    // too, but none has been asked for yet.
    if (c.find(" create ") != std::string::npos) creates.push_back(c);
  }
  EXPECT_THAT(creates,
              ElementsAre("ov-system-mgmt backup create -y --no-progress --hot",
                          "ov-system-mgmt backup create -y --no-progress --compress --cold",
                          "ov-system-mgmt backup create -y --no-progress --compress --hot --directory /media/SDp1"));

  // A missing and a null "compress" both fail as required. Several faults are told together, one a
  // line, as the body with null and "warm" shows; a value of the wrong type gets a message of
  // another form.
  struct Bad {
    std::string target;
    std::string body;
    std::string message;
  } bad[] = {
      {create, R"({"mode":"hot"})",
       "Key: 'BackupReq.Compress' Error:Field validation for 'Compress' failed on the "
       "'required' tag"},
      {create, R"({"compress":null,"mode":"warm"})",
       "Key: 'BackupReq.Compress' Error:Field validation for 'Compress' failed on the 'required' tag\n"
       "Key: 'BackupReq.Mode' Error:Field validation for 'Mode' failed on the 'oneof' tag"},
      {create, R"({"compress":"yes","mode":"hot"})",
       "json: cannot read a text into field BackupReq.compress (a true/false value)"},
      {create + "?partition=SDp1", R"({"compress":false,"mode":"cold"})",
       "cannot use cold backup mode with external partition"},
  };
  for (const Bad& b : bad) {
    SimDaemon::Answer got = daemon_.Call("POST", b.target, b.body);
    EXPECT_EQ(got.status, 400) << b.body;
    EXPECT_EQ(json::parse(got.body), ErrorEnvelope(400, b.message)) << b.body;
  }

  // Short space: status 20 with the figures; the info lookup comes first.
  dev_.WriteFile("/platform/ov-system-mgmt/estimate/backup/required", "9000");
  dev_.WriteFile("/platform/ov-system-mgmt/estimate/backup/available", "12");
  SimDaemon::Answer got = daemon_.Call("GET", std::string(kBase) + "/estimate?partition=SDp1");
  // Too little space is a result, not an error, so the request itself still succeeds.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"data":{"estimatedSize":9000,"availableSize":12,"spaceSufficient":false,"unit":"MB"}})");
  std::vector<std::string> tool = dev_.Calls("ov-system-mgmt");
  // Guards the end() - 2 below, which would point before the start of a shorter list.
  ASSERT_GE(tool.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(tool.end() - 2, tool.end()),
              ElementsAre("ov-system-mgmt backup info --json --directory /media/SDp1",
                          "ov-system-mgmt backup create --size --json --directory /media/SDp1"));
}

// The failed restore has to leave the backup in place, since the delete after it needs one to work
// on.
TEST_F(BackupTest, RestoreAndDeleteAsTasks) {
  // Without a backup both requests are refused at once, before a task is queued.
  EXPECT_EQ(json::parse(daemon_.Call("POST", std::string(kBase) + "/restore").body),
            ErrorEnvelope(400, "no backup available, please create a backup first"));
  EXPECT_EQ(json::parse(daemon_.Call("POST", std::string(kBase) + "/delete").body),
            ErrorEnvelope(400, "no backup available, please create a backup first"));
  ASSERT_EQ(RunTask(daemon_.Call("POST", std::string(kBase) + "/create", R"({"compress":false,"mode":"cold"})"))
                ["state"],
            "completed");
  // The fault is tied to "backup restore", so the create before it and the delete after it work as
  // usual. Status and output both reappear in the task: "exit status 6" as the error, the text as
  // the log.
  dev_.SetFault("ov-system-mgmt", "backup restore", {.status = 6, .output = "restore failed\n"});
  // The request is still answered with 202, as RunTask checks; the failure shows only in the
  // finished task.
  json task = RunTask(daemon_.Call("POST", std::string(kBase) + "/restore"));
  EXPECT_EQ(task["state"], "failed");
  EXPECT_EQ(task["metadata"], json({{"error", "failed to restore backup: exit status 6"}, {"log", "restore failed\n"}}));
  EXPECT_EQ(daemon_.Audits(1).at(0)["name"], "systemRestoreFailure");  // MA15
  // The count must be the same after the delete: a completed delete adds no audit record.
  const size_t audits = daemon_.Audits(100).size();
  task = RunTask(daemon_.Call("POST", std::string(kBase) + "/delete"));
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(daemon_.Audits(100).size(), audits);
  EXPECT_EQ(daemon_.Call("GET", kBase).body, R"({"data":{}})");
}

// Both faults are found before anything is sent, so the status can still be 500 and the body an
// error. Once bytes have gone out that is no longer possible, which is the case of the next test.
TEST_F(BackupTest, ADownloadFailingBeforeItsFirstByteAnswers500) {
  // The tool knows a backup whose files are not (all) there.
  dev_.SetFault("ov-system-mgmt", "backup info",
                {.status = 0, .output = R"({"backupDir": "/boot_device/p3/backup", "createTime": "2024.03.05-09:07:00"})"});
  // The directory exists but is empty, so the first message is about missing files.
  fs::create_directories(dev_.Path("/boot_device/p3/backup"));
  // Paths as the device knows them, never below the simulated device's root.
  const std::string dir = "/boot_device/p3/backup";
  SimDaemon::Answer got = daemon_.Call("GET", std::string(kBase) + "/download");
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(500, "no backup files found in " + dir));
  // With an archive present the first check passes, and the missing info is the next thing to be
  // found.
  dev_.WriteFile("/boot_device/p3/backup/backup.tar", "x");
  got = daemon_.Call("GET", std::string(kBase) + "/download");
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(500, "backup info file " + dir + "/info does not exist: stat " + dir +
                                                 "/info: no such file or directory"));
}

// A large backup, read slowly, whose archive shrinks under the download: the download
// declared its length, so its client sees the cut in either HTTP version.
TEST_F(BackupTest, ADownloadFailingMidStreamIsCutOff) {
  fs::create_directories(dev_.Path("/boot_device/p3/backup"));
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // any request.
  std::ofstream(dev_.Path("/boot_device/p3/backup/info")) << "MODEL_NAME=" << kModel << "\n";
  for (const char* version : {"--http1.1", "--http1.0"}) {
    SCOPED_TRACE(version);
    {
      // Opened without O_TRUNC: the second round finds the 4096 bytes left by the first, and
      // ftruncate brings them back to full size.
      int fd = ::open(dev_.Path("/boot_device/p3/backup/backup.tar").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      // Grows the file to 67108864 bytes as a hole, which takes hardly any room on the disk.
      ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
      ::close(fd);
    }
    const std::string out = scratch_.path() + "/cut.tar";
    // A file left from the first round would satisfy the wait below at once, and the source would
    // be cut before the second download had begun.
    fs::remove(out);
    // Runs beside the test so that the source can be changed meanwhile. At 2 MiB a second the 64
    // MiB take about 32 seconds, which leaves ample time for the cut.
    auto curl = Process::Start({.argv = {"curl", "-sS", version, "--limit-rate", "2M", "--unix-socket",
                                         daemon_.socket(), "-o", out, "-D", out + ".head",
                                         "http://_/api/v1/system/backup/download"},
                                .output = Process::Output::kSeparate});
    ASSERT_TRUE(curl);
    // Once more than 1 MiB has arrived, the status and the length are long sent and can no longer
    // be changed.
    ASSERT_TRUE(orvel::testutil::WaitFor([&] { return fs::exists(out) && fs::file_size(out) > (1 << 20); }, 30s));
    // Puts the end of the file before the point already read, so the daemon finds no further data
    // for the length it promised.
    ASSERT_EQ(::truncate(dev_.Path("/boot_device/p3/backup/backup.tar").c_str(), 4096), 0);
    Process::Exit e = curl->Wait({.deadline = Process::Clock::now() + 120s});
    EXPECT_EQ(e.exit_code, 18) << curl->err();  // "transfer closed with N bytes remaining to read"
    // The length declared in the head is 67108864 + 1536 + 1024 = 67111424 bytes, and what arrived
    // must fall well short of it.
    EXPECT_LT(fs::file_size(out), static_cast<uintmax_t>(64 << 20));
    // Three headers and the end marker around the file.
    EXPECT_THAT(orvel::testutil::ReadFile(out + ".head"),
                HasSubstr(fmt::format("Content-Length: {}\r\n", (64 << 20) + 3 * 512 + 1024)));
  }
}

// Data partitions on small tmpfs (one of few inodes) and a spool directory on another,
// in a mount namespace of the daemon's own.
TEST(BackupSpaceTest, ArchivesAndBodiesLargerThanTheRoomAreRefused) {
  SimDevice dev;
  orvel::testutil::ScratchDir scratch("backup-e2e");
  // The mount points have to exist before the daemon starts, since its prelude mounts onto them.
  fs::create_directories(dev.Path("/media/SMALL"));
  fs::create_directories(dev.Path("/media/TINY"));
  fs::create_directories(dev.Path("/tmp"));
  // Each mount sets one limit: SMALL has 1 MiB of room, TINY only 8 inodes, and the 2 MiB
  // directory named by TMPDIR takes the request bodies.
  SimDaemon daemon(dev, SimDaemon::Options{.prelude = "mount -t tmpfs -o size=1m tmpfs \"$ORVEL_ROOT/media/SMALL\"\n"
                                    "mount -t tmpfs -o size=1m,nr_inodes=8 tmpfs \"$ORVEL_ROOT/media/TINY\"\n"
                                    "mount -t tmpfs -o size=2m tmpfs \"$ORVEL_ROOT/tmp\"",
                         .env = {"TMPDIR=" + dev.Path("/tmp")}});
  ASSERT_TRUE(daemon.ready());
  SetVerificationMode(dev, "none");
  dev.SetPartition("SMALL", true, "/media/SMALL");
  SimDaemon::Answer got =
      daemon.Call("POST", std::string(kBase) + "/create?partition=SMALL", R"({"compress":false,"mode":"hot"})");
  ASSERT_EQ(got.status, 202) << got.body;
  ASSERT_EQ(daemon.WaitTask(json::parse(got.body)["data"]["id"])["state"], "completed");
  // The file lies on a mount that only the daemon's namespace has, so it is read through View; the
  // device's own path would show the directory beneath.
  const std::string old = orvel::testutil::ReadFile(daemon.View("/media/SMALL/backup.tar"));
  ASSERT_FALSE(old.empty());

  // 1.5 MiB of files for a 1 MiB partition: refused whole, the old backup kept.
  const std::string archive = ArchiveBuilder(true)
                                  .File("info", std::string("MODEL_NAME=") + kModel + "\n")
                                  .File("backup.tar", std::string(1536 * 1024, 'z'))
                                  .Finish();
  // One letter repeated compresses to very little, so the body fits the spool and only the
  // unpacked size is too large: 1572864 bytes of archive and 25 of info make 1572889, which the
  // pattern allows for.
  orvel::testutil::WriteFile(scratch / "big.tar.gz", archive);
  got = daemon.Upload(std::string(kBase) + "/upload?partition=SMALL", {"file=@" + scratch / "big.tar.gz"});
  EXPECT_EQ(got.status, 500);
  EXPECT_THAT(json::parse(got.body)["error"]["message"].get<std::string>(),
              MatchesRegex("uncompressed size exceeds max size: actual 157288[0-9], max [0-9]+"));
  EXPECT_EQ(orvel::testutil::ReadFile(daemon.View("/media/SMALL/backup.tar")), old);

  // A partition out of room for the files themselves (here: of inodes) fails the
  // extraction with "no space left on device": answered 507, without the path it wrote.
  dev.SetPartition("TINY", true, "/media/TINY");
  ArchiveBuilder many(false);
  many.File("info", std::string("MODEL_NAME=") + kModel + "\n");
  // With the info these are 17 files for 8 inodes, while their few bytes would fit easily, so it
  // is the inodes that run out.
  for (int i = 0; i < 16; ++i) many.File(fmt::format("backup.tar.{:03}", i), "part");
  orvel::testutil::WriteFile(scratch / "many.tar", many.Finish());
  got = daemon.Upload(std::string(kBase) + "/upload?partition=TINY", {"file=@" + scratch / "many.tar"});
  EXPECT_EQ(got.status, 507) << got.body;
  EXPECT_EQ(json::parse(got.body), ErrorEnvelope(507, "no space left on the device for the upload")) << got.body;

  // A body larger than the spool's file system is refused before it is read.
  orvel::testutil::WriteFile(scratch / "huge.tar", std::string(3 << 20, 'h'));
  got = daemon.Upload(std::string(kBase) + "/upload?partition=SMALL", {"file=@" + scratch / "huge.tar"});
  // The content is no archive, which would give 400 if it were examined; 413 shows that the size
  // is judged first.
  EXPECT_EQ(got.status, 413);
  EXPECT_THAT(json::parse(got.body)["error"]["message"].get<std::string>(),
              MatchesRegex("system space is not enough for verification, available: [0-9]+ bytes, required: "
                           "31[0-9]+ bytes"));
}

}  // namespace
}  // namespace orvel::e2e
