/*
 * Ties the shared fetch templates to the button tool word and this namespace's record, for one
 * button or the whole list.
 */
#include "orvel-edge/pkg/osi/device/button/krt.h"
#include "orvel-edge/pkg/osi/device/peripheral/qubt.h"

namespace orvel::edge::osi::button {

Result<std::vector<QUBTInterface>> fetchQUBTInterfaces() {
  return peripheral::FetchQUBTInterfaces<QUBTInterface>(kTool);
}

Result<QUBTInterface> fetchQUBTInterface(std::string_view name) {
  return peripheral::FetchQUBTInterface<QUBTInterface>(kTool, name);
}

}  // namespace orvel::edge::osi::button
