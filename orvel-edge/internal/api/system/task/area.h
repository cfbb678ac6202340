// What the maintenance resources over the system-management tool share besides
// Enqueue: the body of a request that starts a task, read into its record, and the
// answers built on an area's copy (a snapshot, a system failback) as its provider reads
// it, where the provider's known "no copy" error means there is none.
//
//   auto req = task::ReadModeRequest<osi::snapshot::SnapshotReq>(c.req.Body(), "SnapshotReq");
//   task::AnswerCopy(c, provider_->GetInfo(), osi::snapshot::ErrNoSnapshotFile);
//   task::RequireCopy(provider_->GetInfo(), osi::snapshot::ErrNoSnapshotFile,
//                     "no snapshot available, please create a snapshot first");
//   task::AnswerEstimate(c, provider_->EstimateSize());
//
// Function templates without state; safe from any request thread. They answer a refusal
// by throwing server::HttpError.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonread.h"
#include "common/strings.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::api::task {

// The body read into Req (by its ReadJson): 400 "EOF" for an empty body, 400 with the
// reader's message for one that does not read as JSON or as the record.
template <class Req>
Req ReadTaskBody(std::string_view body) {
  if (TrimSpace(body).empty()) throw server::HttpError(400, "EOF");
  auto doc = ParseJson(body);
  if (!doc) throw server::HttpError(400, doc.error().message());
  Req req;
  if (auto st = ReadJson(*doc, req); !st) throw server::HttpError(400, st.error().message());
  return req;
}

// The body of a request that makes an area's copy (SnapshotReq, FailbackReq: its "mode"),
// read by ReadTaskBody and checked: "Mode" is required and one of "cold", "hot" (400 with
// the validator's lines under `record`).
template <class Req>
Req ReadModeRequest(std::string_view body, const char* record) {
  auto req = ReadTaskBody<Req>(body);
  validation::Validation v(record);
  v.Field("Mode", req.Mode).Required().OneOf({"cold", "hot"});
  if (auto st = v.Result(); !st) throw server::HttpError(400, st.error().message());
  return req;
}

// 200 {"data": the copy (its ToJson)}, or {"data": {}} when the provider failed with
// `none`; any other failure answers 500 with its text.
template <class Info>
void AnswerCopy(web::Context& c, const Result<Info>& info, const Error& none) {
  if (!info) {
    if (info.error().Is(none)) {
      c.res.Json(200, {{"data", nlohmann::ordered_json::object()}});
      return;
    }
    throw server::HttpError(500, info.error().message());
  }
  c.res.Json(200, {{"data", ToJson(*info)}});
}

// Nothing when there is a copy; 400 `refusal` when the provider failed with `none`, 500
// with the text of any other failure.
template <class Info>
void RequireCopy(const Result<Info>& info, const Error& none, const std::string& refusal) {
  if (info) return;
  if (info.error().Is(none)) throw server::HttpError(400, refusal);
  throw server::HttpError(500, info.error().message());
}

// 200 {"data": the estimate (its ToJson)}; a failure answers 500 with its text.
template <class Estimate>
void AnswerEstimate(web::Context& c, const Result<Estimate>& est) {
  if (!est) throw server::HttpError(500, est.error().message());
  c.res.Json(200, {{"data", ToJson(*est)}});
}

}  // namespace orvel::edge::api::task
