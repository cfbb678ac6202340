// The permission tree: may a user who holds a list of permission ids use an HTTP method
// on a URI? A tree of URI path segments whose nodes carry access rules; the deepest node
// on the URI's path that carries rules decides, and its rules alone count.
//
//   permtree::Tree& tree = permtree::Instance();
//   tree.AddPermissioRule("/api/v1/system", "SYSTEM_RW", "rw");       // at start-up
//   tree.AddPermissioRule("/api/v1/auth", "*", "rw");                // any holder
//   tree.CheckPermissionUrl("PATCH", "/api/v1/system/general?x=1", {"SYSTEM_RW"});  // true
//
// GET and HEAD need "ro" or "rw", POST, PUT, DELETE and PATCH need "rw"; every other
// method is refused. A rule for "*" matches any id the user holds, so a user holding no
// id is refused everywhere. Paths have no wildcards or parameters: ":id" is a literal
// segment. Segments compare exactly (case-sensitive); a URI is split as it stands, so
// "/a//b" has an empty segment: callers that decide on what a request will reach
// normalise the path first (pkg/middleware does).
//
// Thread safety: every operation may be called from any thread. The tree only grows
// (rules are added at start-up, before the first check); a read-write lock keeps a
// late addition from racing the checks.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::edge::permtree {

// The right a rule grants; "ro" and "rw" are the meaningful values, anything else
// grants nothing.
using AccessRight = std::string;
inline constexpr std::string_view kReadOnly = "ro";
inline constexpr std::string_view kReadWrite = "rw";
// A rule's permission that matches any id the user holds.
inline constexpr std::string_view kAnyPermission = "*";

struct PermissionAccess {
  std::string Permission;  // a permission id, or "*"
  AccessRight Mode;
};

struct UriNode {
  std::string Path;                             // the segment this node stands for
  std::vector<PermissionAccess> Permissions;    // in the order added; duplicates stay
  std::map<std::string, std::unique_ptr<UriNode>, std::less<>> Children;
};

class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Appends the rule (permission, mode) to the node of `url`, creating the nodes on
  // the way. A rule with a mode other than "ro" or "rw" still counts as a rule of its
  // node (and so overrides its ancestors) but grants nothing.
  void AddPermissioRule(std::string_view url, std::string_view permission, std::string_view mode);

  // Whether `permissions` grant `method` (any case) on `uri` (a path, possibly with a
  // query and a fragment, which play no part).
  bool CheckPermissionUrl(std::string_view method, std::string_view uri,
                          const std::vector<std::string>& permissions) const;

 private:
  mutable std::shared_mutex mu_;
  UriNode root_;  // the empty path; its own rules are never consulted
};

// The process-wide tree, made empty on the first call.
Tree& Instance();

// The segments of a path: every leading and trailing "/" stripped, the rest split at
// each "/" (so "a//b" gives "a", "", "b"; "/" and "" give one empty segment).
std::vector<std::string_view> SplitPath(std::string_view path);

// The right `method` needs ("ro", "rw"), or "" for a method outside the table.
std::string_view RequiredRight(std::string_view method);

}  // namespace orvel::edge::permtree
