/*
 * Checks an uploaded file against a signature or checksum sent in the same multipart request, as
 * the security setting's mode selects. A normal return means the upload may go on; a refusal or
 * failure is thrown as HttpError. The helpers share the caller's descriptor and so its offset,
 * which is why it is rewound before the content is read and again before a successful return.
 */
#include "orvel-edge/pkg/middleware/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/names.h"
#include "orvel-edge/pkg/osi/security/general/krt.h"
#include "orvel-edge/pkg/osi/security/key/krt.h"

namespace orvel::edge::middleware {
namespace {

using server::HttpError;
namespace general = osi::security::general;
namespace key = osi::security::key;

// Reads a signature or checksum part whole. nullopt (with `err` unset) when it is
// larger than kMaxVerificationPartBytes.
std::optional<std::string> ReadPart(const std::string& path, std::optional<Error>& err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    err = Errorf("open {}: {}", path, ErrnoText(errno));
    return std::nullopt;
  }
  // One byte above the limit, so that a part of exactly the limit can be told from a larger one
  // without reading the rest.
  std::string content(kMaxVerificationPartBytes + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errorf("read {}: {}", path, ErrnoText(errno));
      return std::nullopt;
    }
    // End of file; a short read alone does not end the loop, since read may return less than
    // asked.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxVerificationPartBytes) return std::nullopt;
  content.resize(got);
  return content;
}

// Throws a 500 if the descriptor cannot seek, as with a pipe.
void Rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw HttpError(500, fmt::format("seek: {}", ErrnoText(errno)));
}

// Cheap checks on the form fields come first; the key store is opened only once the signature part
// has been read.
void VerifySignature(int fd, const web::Request& req) {
  auto part = req.FormFile("signature");
  if (!part) {
    if (part.error().Is(web::ErrMissingFile)) {
      throw HttpError(400, "missing 'signature' in form-data for signature verification");
    }
    throw HttpError(500, part.error().message());
  }
  if (auto st = validation::ValidateFileName((*part)->filename); !st) throw HttpError(400, st.error().message());

  auto form = req.Form();  // read already by FormFile
  const std::string key_id = form ? (*form)->Value("keyId").value_or("") : "";
  const std::string key_name = form ? (*form)->Value("keyName").value_or("") : "";
  if (key_id.empty() && key_name.empty()) throw HttpError(400, "missing keyId or keyName for signature verification");
  // When both fields are sent, both must be well formed, but only keyId picks the key below.
  if (!key_id.empty()) {
    if (auto st = validation::ValidateID(key_id, validation::kIDTypeSlug); !st) {
      throw HttpError(400, st.error().message());
    }
  }
  if (!key_name.empty()) {
    if (auto st = validation::ValidateName(key_name); !st) throw HttpError(400, st.error().message());
  }

  std::optional<Error> err;
  auto signature = ReadPart((*part)->path, err);
  // Tested before the empty optional: a set err means the read failed (500), while nullopt without
  // one means the part is too large (400).
  if (err) throw HttpError(500, err->message());
  if (!signature) throw HttpError(400, "invalid input, err: signature file too large, max 64KiB");
  Rewind(fd);

  auto store = key::OpenKeyStore();
  if (!store) throw HttpError(500, store.error().message());
  const key::KRTProvider keys(std::move(*store));
  Status st = !key_id.empty() ? keys.VerifySignatureByID(key::ReadFromFd(fd), *signature, key_id)
                              : keys.VerifySignatureByName(key::ReadFromFd(fd), *signature, key_name);
  if (!st) throw HttpError(400, st.error().message());
}

// Hashes the file with SHA-512 and compares the hex text with the content of the checksum part.
void VerifyChecksum(int fd, const web::Request& req) {
  auto part = req.FormFile("checksum");
  if (!part) {
    if (part.error().Is(web::ErrMissingFile)) {
      throw HttpError(400, "missing 'checksum' in form-data for checksum verification");
    }
    throw HttpError(400, part.error().message());
  }
  if (auto st = validation::ValidateFileName((*part)->filename); !st) throw HttpError(400, st.error().message());

  std::optional<Error> err;
  auto expected = ReadPart((*part)->path, err);
  if (err) throw HttpError(500, err->message());
  if (!expected) throw HttpError(400, "invalid input, err: checksum file too large, max 64KiB");
  Rewind(fd);

  auto digest = key::Sha512(key::ReadFromFd(fd));
  if (!digest) throw HttpError(500, digest.error().message());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string actual;
  actual.reserve(digest->size() * 2);
  // High nibble first: byte 0xAF becomes "af", and a 64-byte digest gives 128 characters.
  for (unsigned char b : *digest) {
    actual += kHex[b >> 4];
    actual += kHex[b & 0xf];
  }
  // Trimming lets the part end in a newline. The rest must match exactly, so upper-case hex or a
  // file name after the digest is refused.
  if (TrimSpace(*expected) != actual) throw HttpError(400, "checksum verification failed");
}

}  // namespace

void UploadVerification(int fd, const web::Request& req) {
  auto setting = general::KRTProvider().GetSecuritySetting();
  if (!setting) throw HttpError(500, setting.error().message());
  // With no mode set, a signature is required; verification is skipped only when the mode is
  // explicitly kModeNone.
  const std::string mode = setting->fileVerificationMode.value_or(std::string(general::kModeSignature));
  if (mode == general::kModeChecksum) {
    VerifyChecksum(fd, req);
  } else if (mode == general::kModeSignature) {
    VerifySignature(fd, req);
  } else if (mode != general::kModeNone) {
    throw HttpError(500, "unknown file verification mode");
  }
  // Leaves the offset at byte zero in every accepted mode, so the caller can read the file from
  // its start.
  Rewind(fd);
}

// Opens its own descriptor on the stored file, so the rewinds touch no offset held elsewhere;
// UniqueFd closes it even when verification throws.
void UploadVerification(const web::UploadedFile& file, const web::Request& req) {
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw HttpError(500, fmt::format("open {}: {}", file.path, ErrnoText(errno)));
  UploadVerification(fd.get(), req);
}

}  // namespace orvel::edge::middleware
