// A real mosquitto broker for tests, on a free port of 127.0.0.1, with TLS and required
// client certificates by default, and the certificates it needs made with openssl into
// the test's own folder: a test CA, a server certificate for "localhost" and 127.0.0.1,
// a client certificate (its key also in a copy with legacy PEM encryption), and for
// refusal tests a server certificate of the test CA for another name and a second,
// untrusted CA with a server certificate of its own.
//
//   testutil::ScratchDir dir;
//   MosquittoBroker broker({.dir = dir.path()});
//   ASSERT_TRUE(broker.Start()) << broker.Log();
//   ... connect to broker.address() with broker.pki().ca_cert as root and
//       broker.pki().client_cert / client_key ...
//   broker.Stop();  ASSERT_TRUE(broker.Start());      // a restart keeps the port
//
// The destructor stops a broker that still runs. Not thread-safe.
//
// {.tls_version = "tlsv1.2", .node_acl = true} gives the cloud's broker as a device meets
// it: one TLS version only, and each node confined by its certificate's common name.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/process.h"

namespace orvel::platform::testutil {

// Certificates and keys made by MakeTestPki, all PEM files in one folder.
struct TestPki {
  std::string ca_cert;
  std::string ca_key;
  std::string server_cert;  // for "localhost" and 127.0.0.1, signed by ca_cert
  std::string server_key;
  std::string client_cert;  // signed by ca_cert
  std::string client_key;
  std::string client_key_legacy;  // client_key with legacy PEM encryption ("DEK-Info")
  std::string client_key_password;
  std::string elsewhere_server_cert;  // for "elsewhere.example" only, signed by ca_cert
  std::string elsewhere_server_key;
  std::string rogue_ca_cert;      // a CA nobody trusts
  std::string rogue_server_cert;  // for "localhost" and 127.0.0.1, signed by rogue_ca_cert
  std::string rogue_server_key;
};

// A port of 127.0.0.1 that was free a moment ago (0 when none could be had).
int FreePort();

// Makes the files of a TestPki in `dir` (which must exist).
[[nodiscard]] Result<TestPki> MakeTestPki(const std::string& dir);

class MosquittoBroker {
 public:
  // The certificate the broker presents.
  enum class ServerCert {
    kTrusted,    // the test CA's, for "localhost" and 127.0.0.1
    kUntrusted,  // the untrusted CA's
    kWrongName,  // the test CA's, for "elsewhere.example"
  };

  struct Options {
    std::string dir;  // the test's folder: certificates, configuration and log go here
    bool tls = true;
    bool require_client_cert = true;
    ServerCert server_cert = ServerCert::kTrusted;
    // The one TLS version the listener accepts ("tlsv1.2", "tlsv1.3"); empty: the
    // broker's defaults.
    std::string tls_version{};
    // Each client is known by its certificate's common name, and a node is confined to
    // its own Sparkplug node topics and tunnel topics, and to reading the host states; the
    // test client certificate (the cloud's host and remote users) may use every topic.
    bool node_acl = false;
    // Messages the broker queues for a client that reads slower than others publish,
    // QoS 0 included, before it drops them; 0: the broker's default (1000).
    int max_queued_messages = 0;
  };

  explicit MosquittoBroker(Options opts);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker (the first start picks the port) and waits until it accepts
  // connections; false with the reason in Log() otherwise.
  bool Start();
  // Stops it (SIGTERM) and waits for its end.
  void Stop();
  bool Running() const { return proc_.has_value(); }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const TestPki& pki() const { return pki_; }
  // The broker's own log, or what went wrong while setting it up.
  std::string Log() const;

 private:
  Options opts_;
  TestPki pki_;
  std::string setup_error_;
  int port_ = 0;
  std::optional<Process> proc_;
};

}  // namespace orvel::platform::testutil
