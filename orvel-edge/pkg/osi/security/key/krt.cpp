/*
 * Puts the key provider on top of the key store: the store owns the files and the index,
 * public_key.h decodes keys and checks signatures, and the code here joins the two and words the
 * errors. Verifying reads the stored PEM first and then parses it anew on each call, so nothing is
 * cached. VerifyPEM only checks, while Upload writes.
 */
#include "orvel-edge/pkg/osi/security/key/krt.h"

#include "common/text_forms.h"
#include "common/root.h"

namespace orvel::edge::osi::security::key {
namespace {

Key FromMetadata(const keystore::KeyMetadata& m) {
  return {.id = m.id, .name = m.name, .fingerprint = m.fingerprint, .uploadTime = m.uploadTime};
}

}  // namespace

nlohmann::ordered_json Key::ToJson() const {
  return {{"id", id}, {"name", name}, {"fingerprint", fingerprint}, {"uploadTime", uploadTime}};
}

Result<keystore::KeyStore> OpenKeyStore() {
  return keystore::KeyStore::Open(RootPath(kKeyDir), RootPath(kKeyIndexPath));
}

Status KRTProvider::DeleteKeyByID(std::string_view id) const { return store_.DeleteKeyByID(id); }

Result<Key> KRTProvider::GetKeyByID(std::string_view id) const {
  auto m = store_.GetKeyByID(id);
  if (!m) return Fail(m.error());
  return FromMetadata(*m);
}

Result<Keys> KRTProvider::GetKeys() const {
  auto all = store_.GetAllKeys();
  if (!all) return Fail(all.error());
  Keys keys;
  keys.reserve(all->size());
  for (const auto& m : *all) keys.push_back(FromMetadata(m));
  return keys;
}

Status KRTProvider::VerifyPEM(std::string_view pem, std::string_view name) const {
  auto all = store_.GetAllKeys();
  if (!all) return Fail(Wrap(all.error(), "failed to get keys: {}", all.error()));
  // Runs before the PEM is parsed, so a taken name is reported even when the bytes hold no key.
  for (const auto& m : *all) {
    if (m.name == name) return Fail(ErrKeyNameExists);
  }
  auto key = ParsePublicKeyPEM(pem);
  if (!key) return Fail(key.error());
  return {};
}

Result<Key> KRTProvider::Upload(std::string_view pem, std::string_view name) const {
  // Only the PEM block is decoded; key type and curve are judged in VerifyPEM alone, which is why
  // that call has to come first.
  auto der = DecodePublicKeyPEM(pem);
  if (!der) return Fail(Wrap(der.error(), "failed to get fingerprint: {}", der.error()));
  // The fingerprint covers the decoded DER, but the store gets the PEM text as it came, so text
  // before the block does not change the fingerprint.
  auto saved = store_.SaveKey(pem, name, Fingerprint(*der));
  if (!saved) return Fail(Wrap(saved.error(), "failed to save key {}: {}", name, saved.error()));
  return FromMetadata(*saved);
}

Status KRTProvider::VerifySignatureByID(const DataReader& data, std::string_view signature,
                                        std::string_view id) const {
  // An unknown id returns before the data is read.
  auto pem = store_.ReadKeyFileByField("id", id);
  if (!pem) return Fail(Wrap(pem.error(), "failed to read key with ID {}: {}", Quote(id), pem.error()));
  return VerifySignature(data, signature, *pem);
}

Status KRTProvider::VerifySignatureByName(const DataReader& data, std::string_view signature,
                                          std::string_view name) const {
  auto pem = store_.ReadKeyFileByField("name", name);
  if (!pem) return Fail(Wrap(pem.error(), "failed to read key {}: {}", Quote(name), pem.error()));
  return VerifySignature(data, signature, *pem);
}

}  // namespace orvel::edge::osi::security::key
