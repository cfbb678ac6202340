// The security key resources on a real socket below a temporary root, with multipart
// uploads sent by curl and keys made by openssl.
#include "orvel-edge/internal/api/security/key/service.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/osi/security/key/krt.h"
#include "orvel-edge/pkg/osi/security/key/test_keys.h"

namespace orvel::edge::api::security::key {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::MatchesRegex;

// What one curl run gave; the defaults, status 0 and a null body, stand for a curl that could not
// be started.
struct Answer {
  int status = 0;
  json body;
};

// Drives the whole component through curl. The order of the members matters: the root and its
// environment variable are set before SetUp calls New, dir_ exists before keys_ writes into it,
// and the server is destroyed before the service it calls.
class KeyResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Goes through New and not the constructor, so the tests also cover preparing the real store
    // below the temporary root.
    svc_ = New(boot_);
    ASSERT_TRUE(svc_->Start());
    server_ = std::make_unique<web::testutil::TestServer>(boot_.router());
  }

  // curl over the socket: the method's own options, then the path below the group.
  Answer Curl(std::vector<std::string> args, const std::string& path) {
    // The -w option makes curl print a newline and the status after the body, so an empty list
    // comes out as {"count":0,"data":[]}, a newline and 200.
    std::vector<std::string> argv = {"curl", "-sS", "--unix-socket", server_->socket(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The host is a placeholder: curl connects to the socket and does not resolve it.
    argv.push_back("http://_/api/v1/security/keys" + path);
    auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 30s});
    // Without -f, curl exits with 0 on a 404 or 500 too, so another code means that the transfer
    // itself failed.
    EXPECT_EQ(e.exit_code, 0) << p->err();
    const std::string out = p->out();
    // Searches from the end, because the body may hold newlines of its own and just the status
    // follows the last one.
    const size_t nl = out.rfind('\n');
    Answer a{std::stoi(out.substr(nl + 1)), nullptr};
    // With no body the output starts with the newline, nl is 0 and the body stays null, as parsing
    // an empty text would throw.
    if (nl > 0) a.body = json::parse(out.substr(0, nl));
    return a;
  }
  // An empty name or file leaves that part out of the form altogether, which is how the
  // missing-part cases are made; an empty filename lets curl send the file's own base name.
  Answer Upload(const std::string& name, const std::string& file, const std::string& filename = "") {
    std::vector<std::string> args;
    if (!name.empty()) args.insert(args.end(), {"-F", "name=" + name});
    if (!file.empty()) args.insert(args.end(), {"-F", "file=@" + file + (filename.empty() ? "" : ";filename=" + filename)});
    return Curl(args, "/upload");
  }
  // Writes below dir_, apart from the daemon's root, so these files do not disturb the count in
  // the key directory.
  std::string Save(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    orvel::testutil::WriteFile(path, content);
    return path;
  }
  static json Refusal(int status, const std::string& message) {
    return {{"error", {{"code", status}, {"message", message}}}};
  }

  testutil::ScratchDir root_;
  orvel::testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  testutil::ScratchDir dir_;
  osi::security::key::testing::TestKeys keys_{dir_.path()};
  audit::client::testutil::FakeAudit audit_;
  testutil::TestBootstrap boot_;
  std::unique_ptr<core::Service> svc_;
  std::unique_ptr<web::testutil::TestServer> server_;
};

TEST_F(KeyResourcesTest, UploadListReadAndDelete) {
  // An empty store answers an empty array with count 0.
  EXPECT_EQ(Curl({}, "").body, json::parse(R"({"count":0,"data":[]})"));

  // Whoever sends the request, the records name "System".
  Answer up = Curl({"-H", "X-Auth-Username: alice", "-F", "name=build.2024", "-F",
                    "file=@" + keys_.PublicPath("rsa") + ";filename=build-key.pem"},
                   "/upload");
  ASSERT_EQ(up.status, 200) << up.body;
  const json key = up.body["data"];
  std::vector<std::string> members;
  for (auto& [k, v] : key.items()) members.push_back(k);
  EXPECT_THAT(members, ::testing::UnorderedElementsAre("id", "name", "fingerprint", "uploadTime"));
  // The prefix is followed by 36 characters, the length of a UUID in its text form.
  EXPECT_THAT(key["id"].get<std::string>(), MatchesRegex("key-[0-9a-f-]{36}"));
  EXPECT_EQ(key["name"], "build.2024");
  EXPECT_EQ(key["fingerprint"], keys_.Fingerprint("rsa"));

  Answer second = Upload("release", keys_.PublicPath("ed25519"));
  ASSERT_EQ(second.status, 200) << second.body;

  Answer list = Curl({}, "");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body["count"], 2);
  // The listed key equals the object the upload answered, member for member, and comes first
  // because it was uploaded first.
  EXPECT_EQ(list.body["data"][0], key);
  EXPECT_EQ(list.body["data"][1], second.body["data"]);

  Answer one = Curl({}, "/" + key["id"].get<std::string>());
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, json({{"data", key}}));

  Answer del = Curl({"-X", "DELETE"}, "/" + key["id"].get<std::string>());
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, json({{"message", "Key deleted successfully"}}));
  // The id is still a valid slug, so a deleted key answers 404 and not 400.
  EXPECT_EQ(Curl({}, "/" + key["id"].get<std::string>()).status, 404);
  EXPECT_EQ(Curl({}, "").body["count"], 1);

  auto posts = audit_.posts();
  // Two uploads and one deletion; the reads and the 404 add nothing.
  ASSERT_EQ(posts.size(), 3u);
  const std::string id = key["id"];
  EXPECT_EQ(posts[0], json({{"auditId", "MA48"}, {"source", "System"}, {"sourceIp", ""},
                            {"message", "Security key build.2024 (" + id + ") upload successful"}, {"detail", ""}}));
  EXPECT_EQ(posts[1]["message"], "Security key release (" + second.body["data"]["id"].get<std::string>() +
                                     ") upload successful");
  EXPECT_EQ(posts[2], json({{"auditId", "MA49"}, {"source", "System"}, {"sourceIp", ""},
                            {"message", "Security key build.2024 (" + id + ") deleted"}, {"detail", ""}}));
}

TEST_F(KeyResourcesTest, UploadRefusals) {
  // Takes the name "build" for the first row, and is the one key and the one audit post counted at
  // the end.
  ASSERT_EQ(Upload("build", keys_.PublicPath("ec")).status, 200);
  const std::string invalid_name = validation::ErrInvalidName.message();
  const std::string invalid_file_name = validation::ErrInvalidFileName.message();
  const std::string decode = "key format error: failed to decode PEM public key";
  // Each row spoils one input and keeps the others valid, so the message shows which check refused
  // it. The x25519 key decodes but has a type that is not accepted, hence its own text; the large
  // file is a valid key followed by 65536 filler bytes, which puts it over the limit by the key's
  // length.
  struct Case {
    std::string name, key_name, file, filename;
    int status;
    std::string message;
  } cases[] = {
      {"name already used", "build", keys_.PublicPath("ed25519"), "", 409, "key name already exists"},
      {"certificate", "cert", Save("cert.pem", keys_.CertificatePem("ec")), "", 400, decode},
      {"private key", "priv", keys_.PrivatePath("ec"), "", 400, decode},
      {"pkcs1 rsa key", "pkcs1", Save("rsa.pkcs1", keys_.Pkcs1Pem()), "", 400, decode},
      {"x25519 key", "x", keys_.PublicPath("x25519"), "", 400, "key format error: unsupported public key type"},
      {"empty file", "empty", Save("empty.pem", ""), "", 400, decode},
      {"no file", "nofile", "", "", 400, "missing 'file' in form-data"},
      {"no name", "", keys_.PublicPath("ed25519"), "", 400, invalid_name},
      {"name with a blank", "my key", keys_.PublicPath("ed25519"), "", 400, invalid_name},
      {"name too long", std::string(33, 'k'), keys_.PublicPath("ed25519"), "", 400, invalid_name},
      {"bad file name", "ok", keys_.PublicPath("ed25519"), "my key.pem", 400, invalid_file_name},
      {"file too large", "big", Save("big.pem", keys_.PublicPem("ec") + std::string(64 * 1024, '#')), "", 400,
       "invalid input, err: key file too large, max 64KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Upload(c.key_name, c.file, c.filename);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, Refusal(c.status, c.message));
  }
  // Not a form at all: it has no name.
  Answer a = Curl({"-H", "Content-Type: application/json", "-d", R"({"name":"x"})"}, "/upload");
  // The JSON body has a name, but it is no form, so the handler sees an empty name and refuses
  // that before it asks for the file.
  EXPECT_EQ(a.body, Refusal(400, invalid_name));

  EXPECT_EQ(Curl({}, "").body["count"], 1);
  EXPECT_EQ(audit_.posts().size(), 1u);
  // Nothing but the one key's file and the index in the key directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "var/lib/orvel-edge/security/userkey"),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(KeyResourcesTest, KeyIdRefusals) {
  const std::string slug = validation::ErrInvalidSlugID.message();
  // A capital letter, an underscore, a single character and a text of 74 characters. The check
  // comes before the lookup, so reading and deleting answer 400 without asking the provider.
  for (const std::string& id : std::vector<std::string>{"Key-1", "key_1", "k", "key-" + std::string(70, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Curl({}, "/" + id).body, Refusal(400, slug));
    EXPECT_EQ(Curl({"-X", "DELETE"}, "/" + id).body, Refusal(400, slug));
  }
  // Well formed but never stored, so it passes the slug check and the 404 comes from the provider.
  const std::string unknown = "/key-0f0e0d0c-0b0a-4908-8706-050403020100";
  EXPECT_EQ(Curl({}, unknown).body, Refusal(404, "key not found"));
  EXPECT_EQ(Curl({"-X", "DELETE"}, unknown).body, Refusal(404, "key not found"));
  // A deletion that finds no key throws before its audit post.
  EXPECT_TRUE(audit_.posts().empty());
}

TEST_F(KeyResourcesTest, CorruptIndexAnswers500) {
  const std::string index = root_ / "var/lib/orvel-edge/security/userkey/key.json";
  // Written after SetUp has prepared the store, so the errors below come from reading the index
  // during a request, not from the start.
  orvel::testutil::WriteFile(index, "[{", 0600);
  const std::string message =
      "unmarshal key config file /var/lib/orvel-edge/security/userkey/key.json failed: unexpected end of JSON input";
  EXPECT_EQ(Curl({}, "").body, Refusal(500, message));
  // The id is a valid slug; an index that cannot be read answers 500, so the client is not told
  // that the key does not exist.
  EXPECT_EQ(Curl({}, "/key-1").body, Refusal(500, message));
  // The upload puts its own prefix before the store's text, and fails although name and key are
  // valid.
  EXPECT_EQ(Upload("build", keys_.PublicPath("ec")).body, Refusal(500, "failed to get keys: " + message));
}

// A plain test without the fixture, whose SetUp needs New to succeed.
TEST(KeyComponentTest, AStoreThatCannotBePreparedStopsTheStart) {
  testutil::ScratchDir root;
  orvel::testutil::ScopedEnv env("ORVEL_ROOT", root.path().c_str());
  // A regular file where a directory belongs: nothing can be created below it, whatever rights the
  // test runs with.
  orvel::testutil::WriteFile(root / "var/lib/orvel-edge/security", "not a directory");
  testutil::TestBootstrap boot;
  // The throw comes from New itself, before there is a service to start.
  EXPECT_THROW((void)New(boot), keystore::KeyStoreFault);
}

}  // namespace
}  // namespace orvel::edge::api::security::key
