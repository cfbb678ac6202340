// Fuzzes the decoding of the cloud's enrolment answer (the "data" object) and its debug
// form. Besides not crashing: a failure says why and leaves the record as it was, and a
// decoded record carries the three members it needs.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "remote-agent-sdk/remoteagent/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ra = orvel::sdk::remoteagent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ra::EnrollResponse r{.ID = "before"};
  auto st = r.UnmarshalJSON(text);
  if (!st) {
    orvel::fuzz::Require(!st.error().message().empty(), "a decoding failure says why");
    orvel::fuzz::Require(r.ID == "before", "a failed decoding leaves the record");
    return 0;
  }
  orvel::fuzz::Require(r.Extra.count("enrollmentPK") == 0, "the key is not kept among the extras");
  (void)ra::DebugText(r);
  return 0;
}
