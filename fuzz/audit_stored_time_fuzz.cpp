// Fuzzes the reader of the audit log's stored creation times, which also reads what
// another writer may have left in the database file.
//
// Besides not crashing: a time it reads is read back the same from the text it is
// stored as.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "orvel-edge/pkg/logging/audit/models/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvel::edge::audit::models;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = ParseStoredTime(text);
  if (!t) return 0;
  orvel::fuzz::Require(ParseStoredTime(StoredTimeText(*t)) == t, "a stored time that does not read back");
  return 0;
}
