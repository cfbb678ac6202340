#include "orvel-vrk-agent/internal/helper/utils/download.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/testing.h"

namespace orvel::agent::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ReadFile;
using testutil::ScratchDir;

const std::string kPeer = ORVEL_DOWNLOAD_PEER;
// The test peer speaks plain HTTP unless it is given a certificate.
const DownloadOptions kHttp{.allow_http = true};

// The test peer (testdata/download_peer.py) serving the test archives and `served/`,
// over HTTPS when `tls`.
class Peer {
 public:
  explicit Peer(const ScratchDir& dir, bool tls = false) : dir_(dir) {
    fs::create_directories(dir / "served");
    Run({"python3", kPeer, "archives", dir / "served", dir / "outside/target"});
    std::vector<std::string> argv = {"python3", kPeer, "serve", "--root", dir / "served", "--port-file", dir / "port"};
    if (tls) {
      Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
           "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir / "key.pem", "-out",
           dir / "cert.pem"});
      argv.insert(argv.end(), {"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
    }
    auto p = Process::Start({.argv = argv, .output = Process::Output::kInherit});
    EXPECT_TRUE(p.has_value());
    if (p) server_.emplace(std::move(*p));
    // The limit bounds a failing test only: Python starts slowly on a loaded machine.
    EXPECT_TRUE(testutil::WaitFor([&] { return fs::exists(dir / "port"); }, 60s));
    base_ = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", ReadFile(dir / "port"));
  }
  ~Peer() {
    if (server_) {
      (void)server_->Signal(SIGKILL);
      server_->Wait();
    }
  }

  std::string Url(std::string_view path) const { return base_ + std::string(path); }
  void Serve(const std::string& name, std::string_view data) const {
    testutil::WriteFile(dir_ / ("served/" + name), data);
  }

 private:
  static void Run(const std::vector<std::string>& argv) {
    auto p = Process::Start({.argv = argv});
    ASSERT_TRUE(p.has_value());
    Process::Exit e = p->Wait();
    ASSERT_TRUE(e.Err().has_value()) << p->out();
  }

  const ScratchDir& dir_;
  std::optional<Process> server_;
  std::string base_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  std::string Error(const Status& st) { return st ? "" : st.error().message(); }
  template <class T>
  std::string Error(const Result<T>& r) {
    return r ? "" : r.error().message();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  ScratchDir dir_{"orvel-dl"};
  std::string target_ = dir_ / "target";
};

TEST_F(DownloadTest, StoresTheFileUnderItsAddressesLastElement) {
  Peer peer(dir_);
  peer.Serve("pkg.deb", "package bytes");
  peer.Serve("pkg", "no extension");
  fs::create_directories(target_);

  auto path = DownloadFile(peer.Url("/files/pkg.deb?token=abc#part"), target_, kHttp);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, target_ + "/pkg.deb");
  EXPECT_EQ(ReadFile(*path), "package bytes");
  EXPECT_EQ(Mode(*path), 0700u);

  EXPECT_EQ(DownloadFile(peer.Url("/files/pkg/"), target_, kHttp).value_or(""), target_ + "/pkg");
  EXPECT_EQ(DownloadFile(peer.Url(""), target_, kHttp).value_or(""), target_ + "/downloaded_file");
  EXPECT_EQ(ReadFile(target_ + "/downloaded_file"), "root");
  // The name is the decoded path's last element; an escaped ".." never names the
  // directory's parent.
  EXPECT_EQ(DownloadFile(peer.Url("/any/a%2Fb%20c"), target_, kHttp).value_or(""), target_ + "/b c");
  EXPECT_EQ(DownloadFile(peer.Url("/any/%2e%2e"), target_, kHttp).value_or(""), target_ + "/downloaded_file");
  EXPECT_EQ(ReadFile(target_ + "/downloaded_file"), "any");

  // Redirects are followed, ten in a row at most.
  peer.Serve("moved.bin", "moved");
  auto redirected = DownloadFile(peer.Url("/redirect/9/files/moved.bin"), target_ + "/", kHttp);
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(*redirected, target_ + "/moved.bin");
  EXPECT_EQ(ReadFile(*redirected), "moved");
  EXPECT_EQ(
      Error(DownloadFile(peer.Url("/redirect/10/files/moved.bin"), target_, kHttp)),
      "failed to download file: Get \"" + peer.Url("/redirect/0/files/moved.bin") + "\": stopped after 10 redirects");
}

TEST_F(DownloadTest, RefusedAddressesAndAnswers) {
  Peer peer(dir_);
  fs::create_directories(target_);
  struct Case {
    std::string url;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"ftp://127.0.0.1/pkg", "unsupported URL scheme: ftp"},
           {"FILE:///etc/passwd", "unsupported URL scheme: file"},
           {"/files/pkg", "unsupported URL scheme: "},
           {"files/pkg", "failed to parse URL: parse \"files/pkg\": invalid URI for request"},
           {"", "failed to parse URL: parse \"\": empty url"},
           {"http://h/a%zz", "failed to parse URL: parse \"http://h/a%zz\": invalid URL escape \"%zz\""},
           {"http://h/a\nb",
            "failed to parse URL: parse \"http://h/a\\nb\": net/url: invalid control character in URL"},
           {peer.Url("/files/missing"), "bad status: 404 Not Found"},
           {peer.Url("/status/500"), "bad status: 500 Internal Server Error"},
           {peer.Url("/status/300"), "bad status: 300 Multiple Choices"},
           {peer.Url("/status/204"), "bad status: 204 No Content"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Error(DownloadFile(c.url, target_, kHttp)), c.error);
    EXPECT_EQ(Error(DownloadFileUntar(c.url, target_, kHttp)), c.error);
  }
  EXPECT_TRUE(fs::is_empty(target_));

  // Nobody listens: a transfer failure.
  EXPECT_THAT(Error(DownloadFile("http://127.0.0.1:1/x", target_, kHttp)),
              StartsWith("failed to download file: Get \"http://127.0.0.1:1/x\": "));
  // A password in the address never shows.
  EXPECT_EQ(Error(DownloadFile("http://agent:s3cret@127.0.0.1:1/x?k=v", target_, kHttp)).find("s3cret"), std::string::npos);
  EXPECT_THAT(Error(DownloadFile("http://agent:s3cret@127.0.0.1:1/x", target_, kHttp)),
              StartsWith("failed to download file: Get \"http://agent:***@127.0.0.1:1/x\": "));
  // The directory must exist for a single file.
  EXPECT_EQ(Error(DownloadFile(peer.Url("/"), dir_ / "nowhere", kHttp)),
            "failed to create file: open " + (dir_ / "nowhere/downloaded_file") + ": no such file or directory");
}

TEST_F(DownloadTest, CutTooLargeAndStalledTransfersLeaveNoFile) {
  Peer peer(dir_);
  fs::create_directories(target_);
  EXPECT_THAT(Error(DownloadFile(peer.Url("/cut"), target_, kHttp)), StartsWith("failed to write file: Get "));
  EXPECT_FALSE(fs::exists(target_ + "/cut"));

  // A body far beyond the client's buffer arrives whole, in order of arrival.
  auto large = DownloadFile(peer.Url("/zeros?n=20000000&nolength=1"), target_, kHttp);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(fs::file_size(*large), 20000000u);
  fs::remove(*large);

  const DownloadOptions small{.max_bytes = 100000, .allow_http = true};
  EXPECT_EQ(Error(DownloadFile(peer.Url("/zeros?n=100000"), target_, small)), "");
  // Announced too large: refused before the body; unannounced: cut when it passes.
  EXPECT_THAT(Error(DownloadFile(peer.Url("/zeros?n=100001"), target_, small)),
              AllOf(StartsWith("failed to "), HasSubstr("body larger than 100000 bytes")));
  EXPECT_EQ(
      Error(DownloadFile(peer.Url("/zeros?n=5000000&nolength=1"), target_, small)),
      "failed to write file: Get \"" + peer.Url("/zeros?n=5000000&nolength=1") + "\": body larger than 100000 bytes");
  EXPECT_FALSE(fs::exists(target_ + "/zeros"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(Error(DownloadFile(peer.Url("/stall"), target_, {.total_timeout = 300ms, .allow_http = true})),
              StartsWith("failed to write file: Get "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(fs::exists(target_ + "/stall"));
}

TEST_F(DownloadTest, HttpsIsVerified) {
  Peer peer(dir_, /*tls=*/true);
  peer.Serve("pkg.deb", "over tls");
  fs::create_directories(target_);
  // The test's own certificate is not among the system's roots.
  EXPECT_THAT(Error(DownloadFile(peer.Url("/files/pkg.deb"), target_)), StartsWith("failed to download file: "));
  auto path = DownloadFile(peer.Url("/files/pkg.deb"), target_, {.extra_ca_file = dir_ / "cert.pem"});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadFile(*path), "over tls");
  ASSERT_EQ(
      Error(DownloadFileUntar(peer.Url("/files/good.tar.gz"), target_ + "/x", {.extra_ca_file = dir_ / "cert.pem"})),
      "");
  EXPECT_EQ(ReadFile(target_ + "/x/d/run"), "#!/bin/sh\necho hi\n");
}

TEST_F(DownloadTest, PlainHttpOnlyWhenAllowedRedirectsIncluded) {
  Peer plain(dir_);
  plain.Serve("pkg.deb", "plain");
  ScratchDir tls_dir{"orvel-dl-tls"};
  Peer tls(tls_dir, /*tls=*/true);
  const std::string cert = tls_dir / "cert.pem";
  fs::create_directories(target_);

  EXPECT_EQ(Error(DownloadFile(plain.Url("/files/pkg.deb"), target_)), "unsupported URL scheme: http");
  EXPECT_EQ(Error(DownloadFile("HTTP://127.0.0.1:1/x", target_)), "unsupported URL scheme: http");
  EXPECT_EQ(Error(DownloadFileUntar(plain.Url("/files/good.tar"), target_ + "/u")), "unsupported URL scheme: http");
  // An HTTPS server may not send the agent to a plain one.
  const std::string to_plain = tls.Url("/redirect-to?url=" + plain.Url("/files/pkg.deb"));
  EXPECT_EQ(Error(DownloadFile(to_plain, target_, {.extra_ca_file = cert})),
            "failed to download file: Get \"" + plain.Url("/files/pkg.deb") + "\": unsupported URL scheme: http");
  EXPECT_EQ(Error(DownloadFileUntar(to_plain + "&x=.tgz", target_ + "/u", {.extra_ca_file = cert})),
            "failed to download file: Get \"" + plain.Url("/files/pkg.deb") + "\": unsupported URL scheme: http");
  EXPECT_TRUE(fs::is_empty(target_ + "/u"));
  EXPECT_FALSE(fs::exists(target_ + "/pkg.deb"));

  // Where the settings allow it, it goes through (named after the first address).
  EXPECT_EQ(DownloadFile(to_plain, target_, {.extra_ca_file = cert, .allow_http = true}).value_or(""),
            target_ + "/redirect-to");
  EXPECT_EQ(ReadFile(target_ + "/redirect-to"), "plain");
}

TEST_F(DownloadTest, UnpacksPlainAndCompressedArchives) {
  Peer peer(dir_);
  ::umask(022);
  for (std::string path : {"/files/good.tar", "/files/good.tar.gz", "/files/good.bin?ct=application/x-gzip",
                           "/files/good.tar.gz?ct=text/plain"}) {
    SCOPED_TRACE(path);
    const std::string out = target_ + "/" + std::to_string(std::hash<std::string>{}(path)) + "/new";
    ASSERT_EQ(Error(DownloadFileUntar(peer.Url(path), out, kHttp)), "");
    EXPECT_EQ(Mode(out), 0700u);
    EXPECT_EQ(Mode(out + "/d"), 0750u);
    EXPECT_EQ(ReadFile(out + "/d/run"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(Mode(out + "/d/run"), 0755u);
    EXPECT_EQ(ReadFile(out + "/a/b"), "b");
    EXPECT_EQ(fs::read_symlink(out + "/link"), "d/run");
    EXPECT_EQ(ReadFile(out + "/dup"), "second");  // the later entry replaces the file whole
    EXPECT_EQ(Mode(out + "/suid"), 0755u);        // never set-user-ID
    EXPECT_EQ(Mode(out + "/deep/er"), 0700u);
    EXPECT_EQ(ReadFile(out + "/deep/er/file"), "deep");
  }
  // Compressed bodies are told by the name or the content type only.
  EXPECT_EQ(Error(DownloadFileUntar(peer.Url("/files/plain.tgz"), target_ + "/p", kHttp)),
            "failed to create gzip reader: gzip: invalid header");
  EXPECT_THAT(Error(DownloadFileUntar(peer.Url("/files/good.bin"), target_ + "/q", kHttp)),
              StartsWith("failed to read tar header: "));
  EXPECT_THAT(Error(DownloadFileUntar(peer.Url("/files/garbage.tar"), target_ + "/r", kHttp)),
              StartsWith("failed to read tar header: "));
  EXPECT_EQ(Error(DownloadFileUntar(peer.Url("/status/404?x=.tgz"), target_ + "/s", kHttp)), "bad status: 404 Not Found");
  EXPECT_THAT(Error(DownloadFileUntar(peer.Url("/cut?ct=gzip"), target_ + "/t", kHttp)),
              StartsWith("failed to create gzip reader: "));
  EXPECT_THAT(Error(DownloadFileUntar(peer.Url("/cut"), target_ + "/u", kHttp)), StartsWith("failed to read tar header: "));
}

TEST_F(DownloadTest, HostileArchivesStayInside) {
  Peer peer(dir_);
  testutil::WriteFile(dir_ / "outside/target", "original");
  struct Case {
    std::string archive;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"bad-name-0.tar", "invalid file path in archive: path contains directory traversal: ../etc/passwd"},
           {"bad-name-1.tar", "invalid file path in archive: path contains directory traversal: a/../../b"},
           {"bad-name-2.tar", "invalid file path in archive: absolute paths not allowed: /etc/passwd"},
           {"bad-name-3.tar", "invalid file path in archive: path contains directory traversal: a..b"},
           {"link-out.tar", "invalid file path in archive: path escapes extract directory: lib/x"},
           {"link-up.tar", "invalid file path in archive: path escapes extract directory: up/x"},
           {"link-over.tar", "invalid file path in archive: path escapes extract directory: evil"},
           {"long.tar",
            "invalid file path in archive: failed to get absolute path of file: lstat a/a/a/a/a/a/a/a/a/a/"
            "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/...: file name too long"},
       }) {
    SCOPED_TRACE(c.archive);
    const std::string out = target_ + "/" + c.archive;
    EXPECT_EQ(Error(DownloadFileUntar(peer.Url("/files/" + c.archive), out, kHttp)), c.error);
  }
  EXPECT_EQ(ReadFile(target_ + "/bad-name-0.tar/ok"), "ok");  // what came before stays
  EXPECT_EQ(fs::read_symlink(target_ + "/link-out.tar/lib"), "/usr/lib");
  EXPECT_FALSE(fs::exists("/usr/lib/x"));
  EXPECT_EQ(ReadFile(dir_ / "outside/target"), "original");

  // A link that stays inside is followed.
  ASSERT_EQ(Error(DownloadFileUntar(peer.Url("/files/link-in.tar"), target_ + "/in", kHttp)), "");
  EXPECT_EQ(ReadFile(target_ + "/in/sub/x"), "inside");

  // Hard links, devices and pipes are read past.
  ASSERT_EQ(Error(DownloadFileUntar(peer.Url("/files/specials.tar"), target_ + "/sp", kHttp)), "");
  EXPECT_EQ(ReadFile(target_ + "/sp/g"), "g");
  for (const char* name : {"h", "dev", "fifo"}) EXPECT_FALSE(fs::exists(fs::symlink_status(target_ + "/sp/" + name)));

  // The unpacked bytes are bounded.
  EXPECT_EQ(Error(DownloadFileUntar(peer.Url("/files/big.tar"), target_ + "/big", {.max_extract_bytes = 4096, .allow_http = true})),
            "failed to write file " + target_ + "/big/big: archive content larger than 4096 bytes");
  EXPECT_FALSE(fs::exists(target_ + "/big/big"));
}

TEST(ValidateExtractPathTest, Names) {
  ScratchDir dir("orvel-vx");
  fs::create_directories(dir / "sub");
  fs::create_symlink("/etc", dir / "etc");
  fs::create_symlink("sub", dir / "alias");
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"a/./b", ""},
           {"a//b/", ""},
           {"", ""},
           {".", ""},
           {"alias/x", ""},
           {"../x", "path contains directory traversal: ../x"},
           {"a/../../x", "path contains directory traversal: a/../../x"},
           {"a..b", "path contains directory traversal: a..b"},
           {"/x", "absolute paths not allowed: /x"},
           {"/../x", "absolute paths not allowed: /../x"},
           {"etc/passwd", "path escapes extract directory: etc/passwd"},
           {"etc", "path escapes extract directory: etc"},
       }) {
    SCOPED_TRACE(c.name);
    Status st = validateExtractPath(c.name, dir.path());
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace orvel::agent::utils
