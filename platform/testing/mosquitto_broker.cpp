#include "platform/testing/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"

extern char** environ;

namespace orvel::platform::testutil {
namespace {

using namespace std::chrono_literals;

[[nodiscard]] Status Run(std::vector<std::string> argv) {
  auto p = Process::Start({.argv = argv});
  if (!p) return Fail(p.error());
  auto exit = p->Wait({.deadline = Process::Clock::now() + 60s});
  if (auto st = exit.Err(); !st) return Fail(Wrap(st.error(), "{}: {}: {}", argv[0], st.error(), p->out()));
  return {};
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A key and a certificate for `cn`, signed by `ca` (self-signed when `ca` is empty) with
// the extensions `ext`.
[[nodiscard]] Status MakeCert(const std::string& dir, const std::string& name, const std::string& cn,
                              const std::string& ca, const std::string& ext_text) {
  const std::string key = dir + "/" + name + ".key", crt = dir + "/" + name + ".crt";
  const std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
  // P-256 keys: made in about a millisecond, where an RSA key takes a tenth of a second or more.
  std::vector<std::string> req = {"openssl", "req",     "-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes",  "-keyout", key,       "-subj", "/CN=" + cn};
  // With -x509, openssl writes the self-signed certificate in one step, without a request file;
  // ext_text is not used on this path.
  if (ca.empty()) {
    req.insert(req.end(), {"-x509", "-days", "2", "-out", crt});
    return Run(std::move(req));
  }
  // A signed certificate takes two steps: a request, then the issuer's signature, which adds the
  // extensions from a file of their own. The issuer's .crt and .key must already be in dir; its
  // serial file is created when missing.
  req.insert(req.end(), {"-out", csr});
  if (auto st = Run(std::move(req)); !st) return st;
  WriteText(ext, ext_text);
  return Run({"openssl", "x509", "-req", "-in", csr, "-CA", dir + "/" + ca + ".crt", "-CAkey", dir + "/" + ca + ".key",
              "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext});
}

bool Accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// socket closes on return, so the port is not reserved: another process can take it before the
// caller binds it.
int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Result<TestPki> MakeTestPki(const std::string& dir) {
  const std::string server = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  const std::string elsewhere = "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n";
  const std::string client = "extendedKeyUsage=clientAuth\n";
  // Order matters: each CA comes before the certificates it signs, as MakeCert reads the issuer's
  // files by name. rogue-server differs from server in its signer alone, and elsewhere-server in
  // its name alone, so a refusal can be traced to one cause.
  for (auto [name, cn, ca, ext] :
       std::initializer_list<std::tuple<const char*, const char*, const char*, const std::string&>>{
           {"ca", "orvel test ca", "", client},
           {"server", "localhost", "ca", server},
           {"client", "orvel test client", "ca", client},
           {"elsewhere-server", "elsewhere.example", "ca", elsewhere},
           {"rogue-ca", "rogue test ca", "", client},
           {"rogue-server", "localhost", "rogue-ca", server}}) {
    if (auto st = MakeCert(dir, name, cn, ca, ext); !st) return Fail(st.error());
  }
  TestPki pki{.ca_cert = dir + "/ca.crt",
              .ca_key = dir + "/ca.key",
              .server_cert = dir + "/server.crt",
              .server_key = dir + "/server.key",
              .client_cert = dir + "/client.crt",
              .client_key = dir + "/client.key",
              .client_key_legacy = dir + "/client-legacy.key",
              .client_key_password = "tunnel secret",
              .elsewhere_server_cert = dir + "/elsewhere-server.crt",
              .elsewhere_server_key = dir + "/elsewhere-server.key",
              .rogue_ca_cert = dir + "/rogue-ca.crt",
              .rogue_server_cert = dir + "/rogue-server.crt",
              .rogue_server_key = dir + "/rogue-server.key"};
  // "openssl ec" writes the old form, with "Proc-Type" and "DEK-Info" headers.
  if (auto st = Run({"openssl", "ec", "-in", pki.client_key, "-out", pki.client_key_legacy, "-aes256", "-passout",
                     "pass:" + pki.client_key_password});
      !st) {
    return Fail(st.error());
  }
  return pki;
}

MosquittoBroker::MosquittoBroker(Options opts) : opts_(std::move(opts)) {
  if (opts_.tls) {
    auto pki = MakeTestPki(opts_.dir);
    if (pki) {
      pki_ = *pki;
    } else {
      setup_error_ = pki.error().message();
    }
  }
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

bool MosquittoBroker::Start() {
  if (!setup_error_.empty()) return false;
  if (proc_) return true;
  if (port_ == 0) port_ = FreePort();
  // mosquitto started as root switches to an unprivileged account unless told otherwise; "user
  // root" keeps its access to the test's folder. Without persistence, retained messages and
  // sessions do not survive a restart.
  std::string conf = fmt::format(
      "listener {} 127.0.0.1\nset_tcp_nodelay true\nallow_anonymous true\npersistence false\nuser root\n"
      "log_dest file {}/mosquitto.log\nlog_type all\n",
      port_, opts_.dir);
  // Zero must leave the line out: mosquitto would read a written 0 as no limit, not as its
  // default.
  if (opts_.max_queued_messages > 0) conf += fmt::format("max_queued_messages {}\n", opts_.max_queued_messages);
  if (opts_.tls) {
    // The same two flags choose certificate and key, so they stay a matching pair. cafile remains
    // the test CA in all three cases, so client certificates are judged alike whichever one the
    // broker presents.
    const bool rogue = opts_.server_cert == ServerCert::kUntrusted;
    const bool elsewhere = opts_.server_cert == ServerCert::kWrongName;
    conf += fmt::format("cafile {}\ncertfile {}\nkeyfile {}\nrequire_certificate {}\n", pki_.ca_cert,
                        rogue       ? pki_.rogue_server_cert
                        : elsewhere ? pki_.elsewhere_server_cert
                                    : pki_.server_cert,
                        rogue       ? pki_.rogue_server_key
                        : elsewhere ? pki_.elsewhere_server_key
                                    : pki_.server_key,
                        opts_.require_client_cert ? "true" : "false");
    if (!opts_.tls_version.empty()) conf += "tls_version " + opts_.tls_version + "\n";
  }
  std::optional<std::vector<std::string>> env;
  // For "tlsv1.2" the text after the first 'v' is "1.2", so version becomes "TLSv1.2", the
  // spelling that MinProtocol and MaxProtocol take.
  if (!opts_.tls_version.empty()) {
    // The broker's "tls_version" is only the lowest version; OpenSSL's own settings of the
    // broker's process cap the highest at the same one.
    const std::string version = "TLSv" + opts_.tls_version.substr(opts_.tls_version.find('v') + 1);
    const std::string ossl = opts_.dir + "/openssl.cnf";
    WriteText(ossl, fmt::format("openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                                "system_default = tls_sect\n[tls_sect]\nMinProtocol = {0}\nMaxProtocol = {0}\n",
                                version));
    env.emplace();
    for (char** p = environ; *p != nullptr; ++p) {
      // An inherited OPENSSL_CONF is left out: with two entries a lookup would normally find the
      // earlier one and miss the file written here.
      if (!std::string_view(*p).starts_with("OPENSSL_CONF=")) env->emplace_back(*p);
    }
    env->push_back("OPENSSL_CONF=" + ossl);
  }
  if (opts_.node_acl) {
    // %u is the user name, here the client certificate's common name. A will is checked
    // as a publication, so a node's death and its tunnels' states pass the same lines.
    const std::string acl = opts_.dir + "/mosquitto.acl";
    // The user line must match the common name that MakeTestPki gives the client certificate. The
    // pattern lines hold for other clients too: one named n7 may publish to spBv1.0/g/NDATA/n7 but
    // not to spBv1.0/g/NDATA/n8.
    WriteText(acl,
              "user orvel test client\ntopic readwrite #\n"
              "pattern write spBv1.0/+/NBIRTH/%u\npattern write spBv1.0/+/NDEATH/%u\n"
              "pattern write spBv1.0/+/NDATA/%u\npattern read spBv1.0/+/NCMD/%u\n"
              "pattern read spBv1.0/STATE/+\npattern readwrite vxtV1.0/+/NTUNNEL/%u/#\n");
    conf += "use_identity_as_username true\nacl_file " + acl + "\n";
  }
  const std::string conf_path = opts_.dir + "/mosquitto.conf";
  WriteText(conf_path, conf);
  auto p = Process::Start({.argv = {"mosquitto", "-c", conf_path}, .output = Process::Output::kDiscard, .env = env});
  if (!p) {
    setup_error_ = p.error().message();
    return false;
  }
  proc_.emplace(std::move(*p));
  // A process that has just started may not listen yet, so the port is tried about every 10 ms for
  // up to 10 seconds. On a timeout Stop clears proc_, which lets a later Start try again, and
  // setup_error_ stays empty: Log then shows what the broker itself wrote.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  Stop();
  return false;
}

void MosquittoBroker::Stop() {
  if (!proc_) return;
  (void)proc_->Signal(SIGTERM);
  proc_->Wait({.deadline = Process::Clock::now() + 10s});
  proc_.reset();
}

// A log file that cannot be opened adds no text, which leaves setup_error_ alone when the broker
// never ran.
std::string MosquittoBroker::Log() const {
  std::ifstream in(opts_.dir + "/mosquitto.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return setup_error_ + ss.str();
}

}  // namespace orvel::platform::testutil
