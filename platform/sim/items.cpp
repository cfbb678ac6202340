// standin-items: the item store of the shell stand-ins, for tools that list items and
// change their settings (the interface manager's Ethernet ports, modems, digital I/O...).
//
//   standin-items <state-dir> <defaults-dir> <kind> list
//   standin-items <state-dir> <defaults-dir> <kind> get <name>
//   standin-items <state-dir> <defaults-dir> <kind> set <name> <member> <value> [<allowed>...]
//   standin-items <state-dir> <defaults-dir> <kind> add <item as a JSON object>
//   standin-items <state-dir> <defaults-dir> <kind> delete <name>
//
// The items of a kind are one JSON array of objects in <state-dir>/<kind>.json, each
// object the record the tool prints for the item, told apart by its text member "name".
// While that file does not exist the simulated device's own items in
// <defaults-dir>/<kind>.json are used (none when that is missing too); the first
// change writes the file. "list" prints the array, "get" one item, as the tool prints
// them (members in the file's order, indented by two). "set" changes one text member;
// a member holding "N/A" marks a setting the item does not have, which "set" refuses,
// as it refuses a value outside the allowed ones when any are given.
//
// Failures print one line to standard error and end with status 1: an unknown item, a
// refused setting, a file that does not read as a list of items. A lock file beside the
// state orders concurrent runs; the state is replaced by a rename, so a reader never
// sees half a file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json ReadItems(const std::string& path) {
  std::optional<std::string> text = ReadWhole(path);
  if (!text) return Json::array();
  Json items = Json::parse(*text, nullptr, false);
  if (!items.is_array()) Die(path + ": not a JSON list of items");
  for (const Json& item : items) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
      Die(path + ": an item without a text \"name\"");
    }
  }
  return items;
}

void WriteItems(const std::string& path, const Json& items) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << items.dump(2) << "\n";
    if (!out) Die(path + ": cannot write");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) Die(path + ": cannot write");
}

void Print(const Json& v) { std::printf("%s\n", v.dump(2).c_str()); }

Json* Find(Json& items, std::string_view name) {
  for (Json& item : items) {
    if (item["name"] == name) return &item;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4) Die("usage: standin-items <state-dir> <defaults-dir> <kind> <command> [args]");
  const std::string& state_dir = args[0];
  const std::string& kind = args[2];
  const std::string& command = args[3];
  const std::vector<std::string> rest(args.begin() + 4, args.end());
  const std::string state = state_dir + "/" + kind + ".json";

  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  int lock = ::open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) Die(state + ": cannot lock");

  Json items = std::filesystem::exists(state) ? ReadItems(state) : ReadItems(args[1] + "/" + kind + ".json");
  auto need = [&](size_t n) {
    if (rest.size() < n) Die("usage: standin-items ... " + kind + " " + command + ": missing arguments");
  };
  auto item = [&](const std::string& name) -> Json& {
    Json* it = Find(items, name);
    if (it == nullptr) Die(kind + " \"" + name + "\" not found");
    return *it;
  };

  if (command == "list") {
    Print(items);
  } else if (command == "get") {
    need(1);
    Print(item(rest[0]));
  } else if (command == "set") {
    need(3);
    Json& it = item(rest[0]);
    const std::string& member = rest[1];
    const std::string& value = rest[2];
    if (it.contains(member) && it[member] == "N/A") Die(member + " is not supported by " + kind + " \"" + rest[0] + "\"");
    const std::vector<std::string> allowed(rest.begin() + 3, rest.end());
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      Die("invalid " + member + " \"" + value + "\"");
    }
    it[member] = value;
    WriteItems(state, items);
  } else if (command == "add") {
    need(1);
    Json added = Json::parse(rest[0], nullptr, false);
    if (!added.is_object() || !added.contains("name") || !added["name"].is_string()) Die("an item needs a \"name\"");
    if (Find(items, added["name"].get<std::string>()) != nullptr) {
      Die(kind + " \"" + added["name"].get<std::string>() + "\" already exists");
    }
    items.push_back(std::move(added));
    WriteItems(state, items);
  } else if (command == "delete") {
    need(1);
    item(rest[0]);
    for (auto it = items.begin(); it != items.end(); ++it) {
      if ((*it)["name"] == rest[0]) {
        items.erase(it);
        break;
      }
    }
    WriteItems(state, items);
  } else {
    Die("unknown command \"" + command + "\"");
  }
  std::fflush(stdout);
  return 0;
}
