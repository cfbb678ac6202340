// Test support: an independent JSON Web Token implementation to check ours against,
// Debian's python3-jwt (with python3-cryptography for EdDSA), run as a child process.
//
//   auto out = pyjwt::PyJwt({"verify", token, "EdDSA", Hex(seed)});   // {"claims":..,"header":..}
//   auto tok = pyjwt::PyJwt({"sign", R"({"a":1})", "HS512", Hex(secret)});
//
// Not thread-safe (runs a child and waits for it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"

namespace orvel::edge::session::pyjwt {

// Debian's own interpreter: the one its python3-jwt package serves.
inline constexpr const char* kPython = "/usr/bin/python3";

inline constexpr const char* kPyJwtScript = R"PY(
import json, sys
import jwt
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
mode, text, alg, key_hex = sys.argv[1:5]
key = bytes.fromhex(key_hex)
if alg == "EdDSA":
    priv = Ed25519PrivateKey.from_private_bytes(key)
if mode == "verify":
    k = priv.public_key() if alg == "EdDSA" else key
    claims = jwt.decode(text, k, algorithms=[alg])
    print(json.dumps({"header": jwt.get_unverified_header(text), "claims": claims}, sort_keys=True))
else:
    print(jwt.encode(json.loads(text), priv if alg == "EdDSA" else key, algorithm=alg))
)PY";

inline std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

struct PyJwtResult {
  int exit_code = -1;
  std::string out;  // standard output, trailing newline removed
  std::string err;
};

// Runs the script with `args` (mode, text, alg, key in hexadecimal).
inline PyJwtResult PyJwt(const std::vector<std::string>& args) {
  Process::Options opts{.argv = {kPython, "-c", kPyJwtScript}, .output = Process::Output::kSeparate};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  PyJwtResult r;
  auto p = Process::Start(opts);
  if (!p) {
    r.err = p.error().message();
    return r;
  }
  Process::Exit e = p->Wait();
  r.exit_code = e.exit_code;
  r.out = p->out();
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  r.err = p->err();
  return r;
}

}  // namespace orvel::edge::session::pyjwt
