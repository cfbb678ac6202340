/*
 * Stores access rules in a tree keyed by URI path segments and answers whether a user's permission
 * ids allow a method on a URI. Adding a rule and checking one both walk the segments from
 * SplitPath, the first under the exclusive lock and the second under a shared one. A check refuses
 * unless a rule grants the right.
 */
#include "orvel-edge/internal/permtree/permtree.h"

#include <mutex>

#include "common/strings.h"

namespace orvel::edge::permtree {

std::vector<std::string_view> SplitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = path.find('/');
    // On the last segment slash is npos, so substr takes the rest. The views point into the
    // caller's string, which must outlive them.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view RequiredRight(std::string_view method) {
  const std::string m = [&] {
    std::string up(method);
    for (char& c : up) c = AsciiUpper(c);
    return up;
  }();
  if (m == "GET" || m == "HEAD") return kReadOnly;
  if (m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH") return kReadWrite;
  return {};
}

void Tree::AddPermissioRule(std::string_view url, std::string_view permission, std::string_view mode) {
  std::unique_lock lock(mu_);
  UriNode* node = &root_;
  for (std::string_view seg : SplitPath(url)) {
    auto it = node->Children.find(seg);
    if (it == node->Children.end()) {
      auto child = std::make_unique<UriNode>();
      child->Path = std::string(seg);
      it = node->Children.emplace(std::string(seg), std::move(child)).first;
    }
    node = it->second.get();
  }
  node->Permissions.push_back({std::string(permission), std::string(mode)});
}

bool Tree::CheckPermissionUrl(std::string_view method, std::string_view uri,
                              const std::vector<std::string>& permissions) const {
  const std::string_view required = RequiredRight(method);
  if (required.empty()) return false;
  // Cut before splitting, so that a slash inside the query adds no segments: "/a?x=/b" is checked
  // as "/a".
  uri = uri.substr(0, uri.find_first_of("?#"));

  std::shared_lock lock(mu_);
  const UriNode* node = &root_;
  const UriNode* deciding = nullptr;
  for (std::string_view seg : SplitPath(uri)) {
    auto it = node->Children.find(seg);
    if (it == node->Children.end()) break;
    node = it->second.get();
    // Remembers the deepest node with rules. With rules on "/api" and "/api/v1/system", the URI
    // "/api/v1/other" stops after "v1", which has none, and "/api" decides.
    if (!node->Permissions.empty()) deciding = node;
  }
  if (deciding == nullptr) return false;

  for (const PermissionAccess& rule : deciding->Permissions) {
    for (const std::string& id : permissions) {
      // The wildcard is tested once for each id held, so an empty list never reaches it.
      if (rule.Permission != kAnyPermission && rule.Permission != id) continue;
      if (rule.Mode == kReadWrite || rule.Mode == required) return true;
    }
  }
  return false;
}

Tree& Instance() {
  // Never destroyed: request threads may check until the process ends.
  static Tree* const tree = new Tree();
  return *tree;
}

}  // namespace orvel::edge::permtree
