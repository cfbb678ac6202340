/*
 * Turns a command's JSON text into a request record and holds the table of signal words. Both
 * decoders share one template, which parses the text, lets a callback bind the members and returns
 * a record or an error.
 */
#include "orvel-vrk-agent/internal/model/vrk_model/vrk_model.h"

#include "common/jsonread.h"

namespace orvel::agent::vrk_model {

// The transparent comparator std::less<> lets find and contains take a string_view without
// building a std::string.
const std::map<std::string, int, std::less<>> SiganlStrengthMap = {
    {"None/Very Poor", 0}, {"Poor", 1}, {"Fair", 2}, {"Good", 3}, {"Excellent", 3},
};

namespace {

// `text` as one JSON value read into the record `type` by `fill`.
template <class Rec, class Fill>
Result<Rec> Decode(std::string_view text, std::string_view type, Fill fill) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  Rec out{};
  JsonRecord r(*doc, std::string(type));
  fill(r, out);
  // The callback returns nothing, so a member that could not be read comes to light only here.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

}  // namespace

Result<OTAReq> DecodeOTAReq(std::string_view text) {
  return Decode<OTAReq>(text, "OTAReq",
                        [](JsonRecord& r, OTAReq& out) { r.Field("url", out.URL).Field("type", out.Type); });
}

Result<RunScriptReq> DecodeRunScriptReq(std::string_view text) {
  return Decode<RunScriptReq>(text, "RunScriptReq", [](JsonRecord& r, RunScriptReq& out) {
    r.Field("url", out.URL).Field("executionTimeout", out.ExecutionTimeout);
  });
}

}  // namespace orvel::agent::vrk_model
