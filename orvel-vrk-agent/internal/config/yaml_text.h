// The few YAML rules the configuration needs beyond yaml-cpp: how a plain scalar
// resolves (so that a bare number is not taken for a duration, and a text that would read
// back as another type is written quoted), and writing a tree with a 2-space indentation
// that keeps quoted texts quoted. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace orvel::agent::config {

// "!!null", "!!bool", "!!int", "!!float" or "!!str": what a plain (unquoted) scalar is.
std::string_view ResolvePlain(std::string_view text);

// The YAML type word of a node as decoding errors name it ("!!map", "!!int", ...).
std::string_view TagOf(const YAML::Node& node);

// The tree as YAML text, indented by 2 spaces, flow collections kept in flow style, and
// texts that were quoted (or that would read back as another type) double-quoted.
// Throws YAML::Exception on a tree the emitter refuses.
std::string EmitYaml(const YAML::Node& node);

}  // namespace orvel::agent::config
