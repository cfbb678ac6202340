// Upload verification: before a resource uses a file uploaded in a multipart form (a
// backup archive, a program to run, a pack, a hook script), it has the file checked
// against the device's file-verification mode (the security setting "settings.json"):
//
//   "signature"  the form carries the file's detached signature in the file part
//                "signature" and names the public key in the value "keyId" (the key's
//                id; it wins) or "keyName"; the signature must verify with that key of
//                the key store over the file's SHA-512 (see osi/security/key).
//   "checksum"   the form carries a file part "checksum" holding the file's SHA-512 as
//                128 lower-case hexadecimal characters (white space around it allowed).
//   "none"       nothing is checked; the form is not looked at.
//
// In a handler, after taking the upload and before acting on it:
//
//   auto file = c.req.FormFile("file");                  // the resource's own field
//   ...                                                  // its own checks (name, size)
//   UniqueFd fd(::open((*file)->path.c_str(), O_RDONLY | O_CLOEXEC));
//   middleware::UploadVerification(fd.get(), c.req);     // throws HttpError if refused
//   // the file is readable from its first byte again
//
// or, when the handler needs no descriptor of its own:
//
//   middleware::UploadVerification(**file, c.req);
//
// Refusals (server::HttpError, code = status): 400 "missing 'signature' in form-data
// for signature verification", "missing keyId or keyName for signature verification",
// "missing 'checksum' in form-data for checksum verification", "checksum verification
// failed", a validator's text (the part's file name, the key id or name), the key
// operation's text (unknown key, a signature that does not verify); 500 when the
// setting can't be read, holds an unknown mode ("unknown file verification mode"), or
// a file operation fails. The upload is streamed through the digest, never held in
// memory; only the signature or checksum part is read whole, and one larger than
// 64 KiB (no signature or checksum is) is refused with 400.
//
// Reads the setting and the key store anew on every call; safe from any thread.
#pragma once

#include <cstdint>

#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::middleware {

// The largest signature or checksum part that is read.
inline constexpr uint64_t kMaxVerificationPartBytes = 64 * 1024;

// Checks the upload open on `fd` (readable and seekable; it stays the caller's) against
// the mode, with the signature or checksum from `req`'s multipart form. Returns with
// `fd` at offset 0, or throws server::HttpError.
void UploadVerification(int fd, const web::Request& req);

// The same for a file part of `req`'s form (opened and closed here).
void UploadVerification(const web::UploadedFile& file, const web::Request& req);

}  // namespace orvel::edge::middleware
