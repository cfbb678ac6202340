/*
 * Seals and opens byte strings with AES-GCM through OpenSSL's EVP interface, and reads the Base64
 * key file. EncryptAES and DecryptAES share the same path: CipherFor picks the cipher from the
 * key's length, NewGcm prepares a context for one nonce and one direction, and Update pushes the
 * data through it. Encryption ends by fetching the tag, decryption by checking it. OpenSSL's error
 * queue is emptied on failure paths, so that an old entry is not taken for the cause of a later
 * error.
 */
#include "orvel-vrk-agent/internal/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "orvel-vrk-agent/internal/shared/shared.h"

namespace orvel::agent::crypto {
namespace {

// Lets unique_ptr release the context on each return path, early failures included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The text of OpenSSL's oldest queued error, the queue then emptied.
Error OpensslError() {
  // Takes the oldest entry, usually nearest the cause; 0 means that nothing was queued.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error::New("unknown error");
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error::New(buf);
}

// The cipher for the key's length, as the key size picks AES-128, -192 or -256.
Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  // Counts bytes, not bits. This is where a key of the wrong length is first noticed, since
  // LoadKeyFromFile accepts any.
  switch (key.size()) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: {
      Error cause = Errorf("crypto/aes: invalid key size {}", key.size());
      return Fail(Wrap(cause, "failed to create AES cipher: {}", cause));
    }
  }
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A GCM context keyed and ready for `nonce`, in the direction `encrypt` (1) or not (0).
Result<CtxPtr> NewGcm(const EVP_CIPHER* cipher, std::string_view key, std::string_view nonce, int encrypt) {
  auto fail = [] {
    Error cause = OpensslError();
    return Fail(Wrap(cause, "failed to create GCM mode: {}", cause));
  };
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail();
  // Three steps in a fixed order: choose the cipher, set the nonce length, then give key and
  // nonce. The length has to be known before the nonce is read, and the null cipher in the last
  // call keeps the one already chosen.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), encrypt) != 1) {
    return fail();
  }
  return ctx;
}

// Runs `in` through the context into `out` (as long as `in`): EVP counts in int.
bool Update(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  // 1 << 30 fits in an int, while a longer input's size might not; the loop feeds such input in
  // pieces, moving `out` along by what was written.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (!in.empty()) {
    const std::string_view piece = in.substr(0, kChunk);
    int n = 0;
    if (EVP_CipherUpdate(ctx, out, &n, Bytes(piece), static_cast<int>(piece.size())) != 1) return false;
    out += n;
    in.remove_prefix(piece.size());
  }
  return true;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view src) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Maps each byte value to its six bits, or to -1 outside the alphabet. "A" maps to 0, so the
  // test for a valid symbol must be v >= 0.
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return v;
  }();
  auto corrupt = [](std::size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  auto is_line_end = [](char c) { return c == '\r' || c == '\n'; };

  std::string out;
  // Enough for the whole result, since a group takes at least four input bytes and gives at most
  // three. A key file of 45 bytes reserves 33 for a key of 32.
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  // One quantum of four symbols at a time; padding ends the input (only line ends may
  // follow it).
  for (;;) {
    unsigned int quantum[4] = {0, 0, 0, 0};
    int have = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Ending between groups is the normal end of unpadded input, and an empty input gives an
        // empty result. Ending inside one is an error: "MDEyMz" stops at j = 2 and reports byte 4,
        // where the group began.
        if (j == 0) return out;
        return corrupt(si - static_cast<std::size_t>(j));  // padding is required
      }
      const char c = src[si++];
      if (const int v = kValue[static_cast<unsigned char>(c)]; v >= 0) {
        quantum[j] = static_cast<unsigned int>(v);
        continue;
      }
      if (is_line_end(c)) {
        // Cancels the loop's ++j, so the line end takes up no place in the group.
        --j;
        continue;
      }
      // Padding can stand only in the third or fourth place, because one symbol carries too few
      // bits for a byte.
      if (c != '=' || j < 2) return corrupt(si - 1);
      if (j == 2) {  // a second "=" must follow
        while (si < src.size() && is_line_end(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && is_line_end(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // something after the padding
      // The number of real symbols in this last group, which decides how many bytes it yields.
      have = j;
      end = true;
      break;
    }
    // Four symbols of 6 bits make 24 bits, or three bytes; missing symbols count as zero and their
    // bytes are not appended. "MDE=" has three symbols and gives the two bytes "01".
    const unsigned int v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(bytes, static_cast<std::size_t>(have - 1));
    if (end) return out;
  }
}

Result<std::string> LoadKeyFromFile(const std::string& path) {
  auto text = shared::ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), "failed to read key file: {}", text.error()));
  // Wipes the Base64 text, which is as secret as the key. The decoded key goes to the caller, who
  // has to wipe it.
  WipeOnExit wipe_text(*text);
  auto key = DecodeBase64(*text);
  if (!key) return Fail(Wrap(key.error(), "failed to decode base64 key: {}", key.error()));
  return key;
}

Result<std::string> EncryptAES(std::string_view data, std::string_view key) {
  auto cipher = CipherFor(key);
  if (!cipher) return Fail(cipher.error());
  // Sized once for all three parts, which are then written in place: nonce at 0, ciphertext at 12,
  // tag in the last 16 bytes.
  std::string out(kNonceSize + data.size() + kTagSize, '\0');
  // Fresh for each call: GCM loses its protection when a nonce is used twice under one key.
  if (RAND_bytes(Bytes(out), static_cast<int>(kNonceSize)) != 1) {
    Error cause = OpensslError();
    return Fail(Wrap(cause, "failed to generate nonce: {}", cause));
  }
  auto ctx = NewGcm(*cipher, key, std::string_view(out).substr(0, kNonceSize), 1);
  if (!ctx) return Fail(ctx.error());
  unsigned char* body = Bytes(out) + kNonceSize;
  int n = 0;
  // The tag can be fetched only after Final has completed it. Final itself writes no bytes in GCM,
  // so n is not needed and the tag goes right behind the ciphertext.
  if (!Update(ctx->get(), data, body) || EVP_CipherFinal_ex(ctx->get(), body + data.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + data.size()) != 1) {
    Error cause = OpensslError();
    return Fail(Wrap(cause, "failed to create GCM mode: {}", cause));
  }
  return out;
}

Result<std::string> DecryptAES(std::string_view data, std::string_view key) {
  auto cipher = CipherFor(key);
  if (!cipher) return Fail(cipher.error());
  if (data.size() < kNonceSize) return Fail(Error::New("encrypted data too short"));
  static const Error kAuthFailed = Error::New("cipher: message authentication failed");
  // One answer for a wrong key, damaged data and a missing tag; OpenSSL's own entries are dropped.
  auto auth_failed = [] {
    ERR_clear_error();
    return Fail(Wrap(kAuthFailed, "failed to decrypt data: {}", kAuthFailed));
  };
  const std::string_view nonce = data.substr(0, kNonceSize);
  std::string_view sealed = data.substr(kNonceSize);
  // Data of 12 to 27 bytes has a nonce but no room for a tag. The check also keeps the subtraction
  // below from wrapping round.
  if (sealed.size() < kTagSize) return auth_failed();
  const std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // A copy, because the control call takes a pointer to writable memory.
  std::string tag(sealed.substr(body.size()));

  auto ctx = NewGcm(*cipher, key, nonce, 0);
  if (!ctx) return Fail(ctx.error());
  std::string out(body.size(), '\0');
  int n = 0;
  // The expected tag must be set before Final, which does the comparison. By then Update has
  // already written plaintext into `out`, hence the wipe on failure.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1 ||
      !Update(ctx->get(), body, Bytes(out)) || EVP_CipherFinal_ex(ctx->get(), Bytes(out) + out.size(), &n) != 1) {
    OPENSSL_cleanse(out.data(), out.size());  // never hand out unauthenticated plaintext
    return auth_failed();
  }
  return out;
}

// OPENSSL_cleanse is not optimised away, as a plain memset before a release can be. It covers the
// string's contents at this moment, so the string must outlive the guard, and a buffer it gave up
// earlier by growing is not reached.
WipeOnExit::~WipeOnExit() { OPENSSL_cleanse(s_.data(), s_.size()); }

}  // namespace orvel::agent::crypto
