#include "orvel-edge/internal/server/answer_pace.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace orvel::edge::server {

void UseAnswerPace(web::ServerOptions& options, const edgef::HttpServerProfile& tuned) {
  if (tuned.minPaceBytesPerSecond > 0) {
    options.answer_pace.bytes_per_second = static_cast<uint64_t>(tuned.minPaceBytesPerSecond);
  }
  if (tuned.paceGraceSeconds > 0) {
    // Bounded, so that no figure of the profile overflows the server's clock.
    constexpr int64_t kYear = int64_t{365} * 24 * 3600;
    options.answer_pace.grace = std::chrono::seconds(std::min(tuned.paceGraceSeconds, kYear));
  }
}

}  // namespace orvel::edge::server
