// Test helper: keys, signed data and signatures made with the openssl tool in a
// directory of the test, so the daemon's own code checks what an outside signer made.
// Test-only; each object belongs to one test.
//
//   TestKeys keys(dir.path());
//   std::string pem = keys.PublicPem("ec");              // made on first use
//   std::string sig = keys.Sign("ec", data_path);        // over the data's SHA-512
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "common/testing/testing.h"

namespace orvel::edge::osi::security::key::testing {

class TestKeys {
 public:
  explicit TestKeys(std::string dir) : dir_(std::move(dir)) {}

  // Runs openssl with `args`; a failure fails the test and returns "".
  std::string OpenSSL(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    auto p = Process::Start({.argv = args, .output = Process::Output::kCombined});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return "";
    }
    Process::Exit e = p->Wait({.deadline = Process::Clock::now() + std::chrono::seconds(60)});
    EXPECT_EQ(e.exit_code, 0) << fmt::format("{}", fmt::join(args, " ")) << ": " << p->out();
    return p->out();
  }

  // The private key of a kind, made on first use: "rsa" (2048 bits), "ec" (P-256),
  // "ed25519", or any other algorithm or curve openssl knows: "x25519", "ed448",
  // "secp256k1".
  std::string PrivatePath(const std::string& kind) {
    const std::string path = Path(kind + ".key");
    if (made_[kind]) return path;
    made_[kind] = true;
    if (kind == "rsa") {
      OpenSSL({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path});
    } else if (kind == "ec" || kind == "secp256k1") {
      OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt",
               "ec_paramgen_curve:" + std::string(kind == "ec" ? "P-256" : kind), "-out", path});
    } else {
      OpenSSL({"genpkey", "-algorithm", kind, "-out", path});
    }
    return path;
  }

  // The public key as a "PUBLIC KEY" PEM file.
  std::string PublicPath(const std::string& kind) {
    const std::string path = Path(kind + ".pub");
    OpenSSL({"pkey", "-in", PrivatePath(kind), "-pubout", "-out", path});
    return path;
  }
  std::string PublicPem(const std::string& kind) { return orvel::testutil::ReadFile(PublicPath(kind)); }

  // The fingerprint as openssl computes it over the DER form: SHA-256, upper case.
  std::string Fingerprint(const std::string& kind) {
    const std::string der = Path(kind + ".der");
    OpenSSL({"pkey", "-pubin", "-in", PublicPath(kind), "-outform", "DER", "-out", der});
    std::string out = OpenSSL({"dgst", "-sha256", "-c", der});
    out = out.substr(out.find("= ") + 2);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
  }

  // A signature of the data file, as the daemon expects it: RSA and ECDSA with SHA-512
  // ("sha256" signs with SHA-256 instead), Ed25519 over the data's SHA-512 digest
  // ("whole" signs the data itself instead).
  std::string Sign(const std::string& kind, const std::string& data, const std::string& how = "") {
    const std::string sig = Path(fmt::format("sig-{}", ++signatures_));
    if (kind == "ed25519") {
      std::string in = data;
      if (how != "whole") {
        in = Path(fmt::format("digest-{}", signatures_));
        OpenSSL({"dgst", "-sha512", "-binary", "-out", in, data});
      }
      OpenSSL({"pkeyutl", "-sign", "-rawin", "-inkey", PrivatePath(kind), "-in", in, "-out", sig});
    } else {
      OpenSSL({"dgst", how == "sha256" ? "-sha256" : "-sha512", "-sign", PrivatePath(kind), "-out", sig, data});
    }
    return orvel::testutil::ReadFile(sig);
  }

  // A self-signed certificate of the kind's key.
  std::string CertificatePem(const std::string& kind) {
    const std::string path = Path(kind + ".crt");
    OpenSSL({"req", "-x509", "-key", PrivatePath(kind), "-subj", "/CN=test", "-days", "1", "-out", path});
    return orvel::testutil::ReadFile(path);
  }

  // The RSA key's public half in the PKCS #1 form ("RSA PUBLIC KEY").
  std::string Pkcs1Pem() {
    const std::string path = Path("rsa.pkcs1");
    OpenSSL({"rsa", "-in", PrivatePath("rsa"), "-RSAPublicKey_out", "-out", path});
    return orvel::testutil::ReadFile(path);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::map<std::string, bool> made_;
  int signatures_ = 0;
};

}  // namespace orvel::edge::osi::security::key::testing
