// Merging settings into a YAML text that a person may have written, changing only what
// the merge changes: a replaced value is rewritten where it stands, a new key is added
// at the end of its mapping with that mapping's indentation, and every other byte (the
// comments, blank lines, quoting, flow lists and indentation of the rest) stays as it was.
//
//   YAML::Node doc = YAML::Load(text);          // the file, with the positions of its nodes
//   YAML::Node overrides = YAML::Load("gps:\n  enabled: false\n");
//   std::optional<std::string> merged = SpliceMerge(text, doc, overrides);
//   if (!merged) ...                            // a layout this cannot edit in place
//
// The merge is the configuration's own: nested mappings merge, any other value replaces,
// new keys are appended. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace orvel::agent::config {

// `text` with `src` (a mapping) merged into `dst` (`text` parsed; a null document, from an
// empty or comment-only text, is an empty mapping). nullopt when a value to replace or a
// mapping to extend has a form this does not edit in place (block scalars, anchors,
// aliases, tags, plain scalars over several lines): the caller then writes the merged
// tree whole. The caller checks the result by parsing it again (SameTree).
std::optional<std::string> SpliceMerge(std::string_view text, const YAML::Node& dst, const YAML::Node& src);

// Whether two trees hold the same mappings, sequences and scalars, in the same order,
// each scalar resolving to the same type.
bool SameTree(const YAML::Node& a, const YAML::Node& b);

}  // namespace orvel::agent::config
