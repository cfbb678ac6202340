// Upload verification over a real socket: multipart uploads sent by curl, checksums made
// by sha512sum, signatures made by openssl with keys stored in the daemon's key store.
#include "orvel-edge/pkg/middleware/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/server/recovery.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/osi/security/key/krt.h"
#include "orvel-edge/pkg/osi/security/key/test_keys.h"

namespace orvel::edge::middleware {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace key = osi::security::key;

// Each byte becomes exactly two lower-case digits, zero-padded (byte 10 gives "0a"), so a 64-byte
// digest is 128 characters and compares directly with what sha512sum prints.
std::string Hex(const key::Sha512Digest& d) {
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The defaults stand for an exchange that gave no usable output: status 0 equals no status a test
// expects, so such a run fails its comparison.
struct Answer {
  int status = 0;
  json body;
};

// A test writes the setting with SetMode, posts a form with curl to the in-process server, and
// compares the answer. The server is not restarted between modes, since the setting is read anew
// for each verification.
class UploadVerificationTest : public ::testing::Test {
 protected:
  UploadVerificationTest() {
    // The handlers below report refusals by throwing HttpError; the tests rely on this middleware
    // to turn them into the JSON error bodies that Refusal builds.
    router_->Use(server::Recovery);
    // A resource as the upload routes will be: its own file field, some reading of its
    // own, then the verification, then the use of the whole file.
    router_->POST("/upload", [](web::Context& c) {
      auto file = c.req.FormFile("file");
      if (!file) throw server::HttpError(400, file.error().message());
      UniqueFd fd(::open((*file)->path.c_str(), O_RDONLY | O_CLOEXEC));
      // Reading three bytes moves the offset off zero on purpose. If the verification did not
      // rewind, the digest taken after it would start at byte 3 and differ from digest_.
      char head[3];
      if (::read(fd.get(), head, sizeof head) < 0) throw server::HttpError(500, "read");
      UploadVerification(fd.get(), c.req);
      auto d = key::Sha512(key::ReadFromFd(fd.get()));
      // "?" can never equal a hexadecimal digest, so a failed hash shows up as a mismatch in the
      // test.
      c.res.Json(200, {{"data", d ? Hex(*d) : "?"}});
    });
    router_->POST("/upload-part", [](web::Context& c) {
      auto file = c.req.FormFile("file");
      if (!file) throw server::HttpError(400, file.error().message());
      UploadVerification(**file, c.req);
      c.res.Json(200, {{"data", "ok"}});
    });
    server_ = std::make_unique<web::testutil::TestServer>(router_);
    // 3 MiB plus three bytes, 3145731 in all. The distinct tail lets a test alter the last byte
    // alone while the length stays the same.
    Write("data/firmware.bin", std::string(3 << 20, 'f') + "end");
    // sha512sum prints the digest first and the file name after it; the first 128 characters are
    // the digest. The expected value thus comes from a tool independent of the code under test.
    digest_ = Tool({"sha512sum", Path("data/firmware.bin")}).substr(0, 128);
  }

  std::string Path(const std::string& rel) const { return dir_ / rel; }
  // Returns the full path so that a call can stand inside a curl argument, right after "@".
  std::string Write(const std::string& rel, std::string_view content) const {
    orvel::testutil::WriteFile(Path(rel), content);
    return Path(rel);
  }
  void SetMode(std::string_view settings) const {
    orvel::testutil::WriteFile(root_ / "var/lib/orvel-edge/security/settings.json", settings, 0600);
  }
  // Standard error is kept apart so that it can't mix with the output that callers parse; it is
  // shown only when the exit code is not 0. An HTTP refusal does not fail here, since curl without
  // -f exits with 0 on a 400 or 500.
  std::string Tool(std::vector<std::string> argv) const {
    auto p = Process::Start({.argv = std::move(argv), .output = Process::Output::kSeparate});
    EXPECT_TRUE(p);
    if (!p) return "";
    EXPECT_EQ(p->Wait({.deadline = Process::Clock::now() + 60s}).exit_code, 0) << p->err();
    return p->out();
  }
  // Stores a public key in the device's key store; returns its id.
  std::string StoreKey(const std::string& kind, const std::string& name) {
    auto store = key::OpenKeyStore();
    EXPECT_TRUE(store);
    key::KRTProvider keys(std::move(*store));
    const std::string pem = keys_.PublicPem(kind);
    EXPECT_TRUE(keys.VerifyPEM(pem, name));
    auto k = keys.Upload(pem, name);
    EXPECT_TRUE(k) << k.error().message();
    return k ? k->id : "";
  }

  // Posts the form (curl -F arguments) to `route`.
  Answer Post(std::vector<std::string> form, const std::string& route = "/upload") {
    // With -w, curl prints a line break and the status after the body, such as {"data":"ok"}, then
    // 200 on a line of its own.
    std::vector<std::string> argv = {"curl", "-sS", "--unix-socket", server_->socket(), "-w", "\n%{http_code}"};
    for (const std::string& f : form) argv.insert(argv.end(), {"-F", f});
    // The host "_" is only a placeholder: the connection goes to the Unix socket.
    argv.push_back("http://_" + route);
    const std::string out = Tool(argv);
    // Searching from the end finds the break that -w added, even when the body holds line breaks
    // itself.
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    // With exceptions off, a body that is not JSON parses to a discarded value instead of
    // throwing, so the test fails on its comparison.
    return {std::stoi(out.substr(nl + 1)), json::parse(out.substr(0, nl), nullptr, false)};
  }
  // The "@" makes curl send the file's content as a file part; without it the text itself would be
  // sent as a plain value.
  std::string File() const { return "file=@" + Path("data/firmware.bin"); }
  static json Refusal(int status, const std::string& message) {
    return {{"error", {{"code", status}, {"message", message}}}};
  }

  // Declaration order matters here: env_ needs root_'s path and keys_ needs dir_'s. Destruction
  // runs in reverse, so the server goes before its router, the directories and the environment
  // setting.
  orvel::testutil::ScratchDir root_{"upload_root"};
  orvel::testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  orvel::testutil::ScratchDir dir_{"upload_test"};
  key::testing::TestKeys keys_{dir_.path()};
  std::shared_ptr<web::Router> router_ = std::make_shared<web::Router>();
  std::unique_ptr<web::testutil::TestServer> server_;
  std::string digest_;
};

TEST_F(UploadVerificationTest, NoneLooksAtNothingAndRewinds) {
  SetMode(R"({"fileVerificationMode": "none"})");
  Answer a = Post({File()});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"], digest_) << "the caller reads the whole file again";
  EXPECT_EQ(Post({File(), "checksum=garbage"}).status, 200);
}

TEST_F(UploadVerificationTest, Checksum) {
  SetMode(R"({"fileVerificationMode": "checksum"})");
  auto with_checksum = [&](std::string_view content, const std::string& filename = "firmware.sha512") {
    // The filename option sets the name sent with the part, independently of the path on disk;
    // that sent name is what the validator judges.
    return Post({File(), "checksum=@" + Write("sums/" + filename, content) + ";filename=" + filename});
  };
  std::string upper = digest_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The tool's whole line, digest and file name. Only white space around the digest is tolerated,
  // so the trailing name makes it fail.
  const std::string two_columns = Tool({"sha512sum", Path("data/firmware.bin")});

  Answer ok = with_checksum(digest_ + "\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["data"], digest_);
  EXPECT_EQ(with_checksum(" \t" + digest_ + "\r\n\n").status, 200);
  EXPECT_EQ(Post({File(), "checksum=@" + Write("sums/c.sha512", digest_)}, "/upload-part").status, 200);

  const json failed = Refusal(400, "checksum verification failed");
  EXPECT_EQ(with_checksum(upper).body, failed);
  EXPECT_EQ(with_checksum(two_columns).body, failed);
  EXPECT_EQ(with_checksum(digest_.substr(0, 127)).body, failed);
  EXPECT_EQ(with_checksum("").body, failed);
  // 65 * 1024 + 128 is 66688 bytes, over the limit of 65536. Trimming would leave a correct
  // digest, so this shows that the size is judged before the content.
  EXPECT_EQ(with_checksum(std::string(65 * 1024, ' ') + digest_).body,
            Refusal(400, "invalid input, err: checksum file too large, max 64KiB"));
  // The digest is correct here, so the refusal can come only from the part's name.
  EXPECT_EQ(with_checksum(digest_, "bad name.txt").body, Refusal(400, validation::ErrInvalidFileName.message()));
  EXPECT_EQ(Post({File()}).body, Refusal(400, "missing 'checksum' in form-data for checksum verification"));
  EXPECT_EQ(Post({File(), "checksum=" + digest_}).body,
            Refusal(400, "missing 'checksum' in form-data for checksum verification"))
      << "a text value is no file part";
}

TEST_F(UploadVerificationTest, Signature) {
  SetMode("");  // an empty settings file means "signature"
  const std::string ec = StoreKey("ec", "release");
  const std::string rsa_id = StoreKey("rsa", "legacy");
  const std::string ed = StoreKey("ed25519", "edge");
  const std::string data = Path("data/firmware.bin");
  // Signs the file as it stands at the moment of the call, so the order of sig and Write matters
  // below. The counter gives every signature its own file, and a later call does not overwrite an
  // earlier one.
  auto sig = [&](const std::string& kind, const std::string& how = "") {
    static int n = 0;
    return "signature=@" + Write(fmt::format("sigs/{}.sig", ++n), keys_.Sign(kind, data, how)) +
           ";filename=firmware.sig";
  };

  EXPECT_EQ(Post({File(), sig("ec"), "keyId=" + ec}).body["data"], digest_);
  EXPECT_EQ(Post({File(), sig("rsa"), "keyName=legacy"}).status, 200);
  EXPECT_EQ(Post({File(), sig("ed25519"), "keyId=" + ed}).status, 200);
  EXPECT_EQ(Post({File(), sig("ec"), "keyId=" + ec}, "/upload-part").status, 200);
  // The id wins over the name.
  EXPECT_EQ(Post({File(), sig("ec"), "keyId=" + ec, "keyName=legacy"}).status, 200);
  // The signature does fit the key "legacy"; it is refused because keyId names the EC key, which
  // proves that the name was not used as a fallback.
  EXPECT_EQ(Post({File(), sig("rsa"), "keyId=" + ec, "keyName=legacy"}).body,
            Refusal(400, "ecdsa signature verification failed"));

  // A file altered after signing, a signature made the wrong way, an unknown key.
  const std::string good_ec = sig("ec");
  // good_ec was made before this write, so it covers the old content. Only the last byte changes,
  // which also shows that the digest reaches the end of the file.
  Write("data/firmware.bin", std::string(3 << 20, 'f') + "enD");
  EXPECT_EQ(Post({File(), good_ec, "keyId=" + ec}).body, Refusal(400, "ecdsa signature verification failed"));
  // Restores the content, because the later sig calls sign whatever the file holds.
  Write("data/firmware.bin", std::string(3 << 20, 'f') + "end");
  EXPECT_EQ(Post({File(), sig("ed25519", "whole"), "keyId=" + ed}).body,
            Refusal(400, "ed25519 signature verification failed"));
  EXPECT_EQ(Post({File(), sig("rsa", "sha256"), "keyId=" + rsa_id}).status, 400);
  EXPECT_EQ(Post({File(), sig("ec"), "keyName=nokey"}).body,
            Refusal(400, "failed to read key \"nokey\": key with name nokey not found"));

  // The form's own faults, each before any verification.
  EXPECT_EQ(Post({File(), "keyId=" + ec}).body,
            Refusal(400, "missing 'signature' in form-data for signature verification"));
  EXPECT_EQ(Post({File(), sig("ec")}).body, Refusal(400, "missing keyId or keyName for signature verification"));
  // Values that are present but empty count as missing.
  EXPECT_EQ(Post({File(), sig("ec"), "keyId=", "keyName="}).body,
            Refusal(400, "missing keyId or keyName for signature verification"));
  EXPECT_EQ(Post({File(), sig("ec"), "keyId=" + ec, "keyName=bad/name"}).body,
            Refusal(400, validation::ErrInvalidName.message()))
      << "an invalid name fails even beside a valid id";
  EXPECT_EQ(Post({File(), sig("ec"), "keyId=Key_1"}).body, Refusal(400, validation::ErrInvalidSlugID.message()));
  EXPECT_EQ(Post({File(), "signature=@" + Write("sigs/x", "x") + ";filename=-x", "keyId=" + ec}).body,
            Refusal(400, validation::ErrInvalidFileName.message()));
  EXPECT_EQ(Post({File(), "signature=@" + Write("sigs/big", std::string(65 * 1024, 's')) + ";filename=big.sig",
                  "keyId=" + ec})
                .body,
            Refusal(400, "invalid input, err: signature file too large, max 64KiB"));
}

TEST_F(UploadVerificationTest, SettingFaults) {
  // A device whose setting was never written accepts only signed uploads.
  EXPECT_EQ(Post({File()}).body, Refusal(400, "missing 'signature' in form-data for signature verification"));
  SetMode(R"({"fileVerificationMode": "md5"})");
  EXPECT_EQ(Post({File()}).body, Refusal(500, "unknown file verification mode"));
  // The parser's wording is not pinned, only that the answer is a 500 with some text.
  SetMode("{not json");
  Answer broken = Post({File()});
  EXPECT_EQ(broken.status, 500);
  EXPECT_FALSE(broken.body["error"]["message"].get<std::string>().empty());
}

TEST_F(UploadVerificationTest, FormThatIsNoMultipartForm) {
  const std::string data = Path("data/firmware.bin");
  UniqueFd fd(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
  web::Request req;  // no multipart body
  // Calls the function directly, without server or middleware, and folds both outcomes into a
  // pair: 200 with no text on return, or the thrown status and message.
  auto status_of = [&] {
    try {
      UploadVerification(fd.get(), req);
      return std::make_pair(200, std::string());
    } catch (const server::HttpError& e) {
      return std::make_pair(e.Status(), e.Error());
    }
  };
  SetMode(R"({"fileVerificationMode": "checksum"})");
  EXPECT_EQ(status_of(), std::make_pair(400, web::ErrNotMultipart.message()));
  SetMode(R"({"fileVerificationMode": "signature"})");
  // The same request and the same text as in checksum mode, but signature mode reports it with
  // status 500.
  EXPECT_EQ(status_of(), std::make_pair(500, web::ErrNotMultipart.message()));
  SetMode(R"({"fileVerificationMode": "none"})");
  // A non-zero start makes the last check meaningful: offset 0 can then come only from the rewind.
  // The request still has no form, so passing also shows that "none" never looks at it.
  ASSERT_EQ(::lseek(fd.get(), 100, SEEK_SET), 100);
  EXPECT_EQ(status_of().first, 200);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

}  // namespace
}  // namespace orvel::edge::middleware
