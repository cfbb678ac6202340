/*
 * Turns one JSON file into a checked Configuration or an error, and writes such a record back as
 * text for the log. LoadConf first gives a JsonStructReader the destination of each key it knows,
 * the nested ones as callbacks from the Bind helpers, then one Read fills them, so the record must
 * outlive the reader's work. Only afterwards are the three topic levels checked. An empty value is
 * no error at this stage: RequireKeys tests that for the keys its caller names, and ArgsInit turns
 * a failed load into the end of the process.
 */
#include "tunvex/pkg/tunvex/config.h"

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/text_forms.h"
#include "tunvex/internal/util/file.h"

namespace orvel::tunvex {
namespace {

// The callback runs later, when the document is read: `out` is held by reference and must still
// exist then, while `name` is copied so that it does not depend on the caller's string.
void BindServices(JsonStructReader& r, const std::string& name, std::optional<std::vector<model::Service>>& out) {
  r.Custom(name, [&out, name](const JsonNode& v, JsonStructReader& parent) {
    if (v.kind != JsonNode::Kind::kArray) {
      parent.TypeError(name, JsonKindName(v.kind), ValueKind::kObjectList);
      return;
    }
    std::vector<model::Service> list;
    for (const JsonNode& item : v.items) {
      model::Service s;
      // The member path goes into error texts: a number as the name of a child device's service is
      // reported for field Service.childDevices.services.name.
      JsonStructReader sr("Service", parent.MemberPath(name));
      sr.String("name", s.name).String("source", s.source);
      // A null item is read like an object without members and adds an empty Service. An item of
      // another kind records an error and the loop goes on, so later items are still read.
      if (item.kind != JsonNode::Kind::kObject && item.kind != JsonNode::Kind::kNull) {
        parent.TypeError(name, JsonKindName(item.kind), ValueKind::kObject);
      } else {
        parent.Adopt(sr.Read(item));
      }
      list.push_back(std::move(s));
    }
    // The list is assigned whole, so a repeated key replaces the earlier list instead of extending
    // it. An empty array gives a present but empty list, which differs from an absent one.
    out = std::move(list);
  });
}

void BindChildDevices(JsonStructReader& r, std::optional<std::vector<model::ChildDevice>>& out) {
  const std::string name = "childDevices";
  // `name` is a local here and is gone when the callback runs, so it has to be captured by value.
  r.Custom(name, [&out, name](const JsonNode& v, JsonStructReader& parent) {
    if (v.kind != JsonNode::Kind::kArray) {
      parent.TypeError(name, JsonKindName(v.kind), ValueKind::kObjectList);
      return;
    }
    std::vector<model::ChildDevice> list;
    for (const JsonNode& item : v.items) {
      model::ChildDevice c;
      JsonStructReader cr("ChildDevice", parent.MemberPath(name));
      cr.String("name", c.name).String("status", c.status).String("model", c.model).Bool("virtual", c.virtual_);
      BindServices(cr, "services", c.services);
      if (item.kind != JsonNode::Kind::kObject && item.kind != JsonNode::Kind::kNull) {
        parent.TypeError(name, JsonKindName(item.kind), ValueKind::kObject);
      } else {
        parent.Adopt(cr.Read(item));
      }
      // The reader fills `c` through references taken above, so the move has to come after the
      // Read.
      list.push_back(std::move(c));
    }
    out = std::move(list);
  });
}

void BindCertificate(JsonStructReader& r, mqtt::TLSCertificate& out) {
  const std::string name = "certificate";
  r.Custom(name, [&out, name](const JsonNode& v, JsonStructReader& parent) {
    if (v.kind != JsonNode::Kind::kObject) {
      parent.TypeError(name, JsonKindName(v.kind), ValueKind::kObject);
      return;
    }
    // A repeated "certificate" fills the same record again, member by member.
    JsonStructReader cr("TLSCertificate", parent.MemberPath(name));
    cr.String("rootCaCertFile", out.rootCaCertFile)
        .String("caCertFile", out.caCertFile)
        .String("caPkFile", out.caPkFile)
        .String("pkPassword", out.pkPassword);
    parent.Adopt(cr.Read(v));
  });
}

// An absent list prints the same as an empty one. Doubled braces are fmt's escape for one brace: a
// service "ssh" with source "22" becomes {name:ssh source:22}.
std::string ServicesText(const std::optional<std::vector<model::Service>>& services) {
  std::vector<std::string> items;
  for (const model::Service& s : services.value_or(std::vector<model::Service>{})) {
    items.push_back(fmt::format("{{name:{} source:{}}}", s.name, s.source));
  }
  return ListText(items);
}

// A configuration is a few hundred bytes; this bounds what a wrong path can make us hold.
constexpr size_t kMaxConfBytes = 1 << 20;

// `group`, `device` and `token` are levels of the tunnel's MQTT topics: a wildcard ("+",
// "#") would subscribe to other devices' or sessions' traffic, a "/" would move the level,
// and NUL or a control character has no place in a topic.
Status CheckTopicLevel(std::string_view key, const std::string& value) {
  for (const char ch : value) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be -61 and fall under the "< 0x20"
    // test; as unsigned it is 195 and passes.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7f) {
      return Fail(Errorf(R"({} must not hold "+", "#", "/", NUL or a control character)", key));
    }
  }
  return {};
}

}  // namespace

Result<Configuration> LoadConf(const std::string& path) {
  auto text = util::ReadFile(path, kMaxConfBytes);
  if (!text) return Fail(text.error());
  auto doc = ParseJsonNode(*text);
  if (!doc) return Fail(doc.error());

  Configuration c;
  JsonStructReader r("Configuration");
  // The MQTT settings.
  r.String("protocolVersion", c.protocolVersion)
      .String("server", c.server)
      .String("clientID", c.clientID)
      .Int32("keepAliveSec", c.keepAliveSec)
      .Bool("certificateOverTLS", c.certificateOverTLS)
      .String("userName", c.userName)
      .String("password", c.password)
      .String("tlsVersion", c.tlsVersion)
      .Bool("insecureSkipVerify", c.insecureSkipVerify);
  BindCertificate(r, c.certificate);
  r.Int32("retryInterval", c.retryInterval)
      .Bool("mqttDebugEnable", c.mqttDebugEnable)
      .Int32("limitConnectionTimeMins", c.limitConnectionTimeMins)
      .Int32("limitConnectionIdleTimeMins", c.limitConnectionIdleTimeMins);
  // The device profile.
  r.String("group", c.group).String("device", c.device).String("token", c.token).Int32("maxPacketSize", c.maxPacketSize);
  r.String("status", c.status).String("model", c.model);
  BindServices(r, "services", c.services);
  BindChildDevices(r, c.childDevices);
  // The addresses.
  r.String("forwardAddr", c.forwardAddr).String("localAddr", c.localAddr);

  if (auto st = r.Read(*doc); !st) return Fail(st.error());
  // The first pair fixes the element type for the two braces after it. The first offending key in
  // this order is the one reported; an empty value passes, having no character to refuse.
  for (const auto& [key, value] : {std::pair{"group", &c.group}, {"device", &c.device}, {"token", &c.token}}) {
    if (Status st = CheckTopicLevel(key, *value); !st) return Fail(st.error());
  }
  return c;
}

// Placeholders and arguments match by position alone, so a new member has to be added at the same
// place in both lists; two swapped strings would still compile.
std::string ConfigurationText(const Configuration& c) {
  std::vector<std::string> children;
  for (const model::ChildDevice& d : c.childDevices.value_or(std::vector<model::ChildDevice>{})) {
    children.push_back(fmt::format("{{name:{} status:{} model:{} virtual:{} services:{}}}", d.name, d.status, d.model,
                                   d.virtual_, ServicesText(d.services)));
  }
  return fmt::format(
      "{{protocolVersion:{} server:{} clientID:{} keepAliveSec:{} certificateOverTLS:{} userName:{} tlsVersion:{} "
      "insecureSkipVerify:{} certificate:{{rootCaCertFile:{} caCertFile:{} caPkFile:{}}} retryInterval:{} "
      "mqttDebugEnable:{} limitConnectionTimeMins:{} limitConnectionIdleTimeMins:{} group:{} device:{} token:{} "
      "maxPacketSize:{} status:{} model:{} services:{} childDevices:{} forwardAddr:{} localAddr:{}}}",
      c.protocolVersion, c.server, c.clientID, c.keepAliveSec, c.certificateOverTLS, c.userName, c.tlsVersion,
      c.insecureSkipVerify, c.certificate.rootCaCertFile, c.certificate.caCertFile, c.certificate.caPkFile,
      c.retryInterval, c.mqttDebugEnable, c.limitConnectionTimeMins, c.limitConnectionIdleTimeMins, c.group, c.device,
      c.token, c.maxPacketSize, c.status, c.model, ServicesText(c.services), ListText(children), c.forwardAddr,
      c.localAddr);
}

Status RequireKeys(const Configuration& conf, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    // `key` must be one of the four known names: whatever is not "server", "group" or "device" is
    // looked up as localAddr.
    const std::string* value = key == "server"   ? &conf.server
                               : key == "group"  ? &conf.group
                               : key == "device" ? &conf.device
                                                 : &conf.localAddr;
    if (value->empty()) return Fail(Errorf(R"(the key "{}" is missing or empty)", key));
  }
  return {};
}

Configuration ArgsInit(const std::string& path, const util::Logger& log) {
  auto conf = LoadConf(path);
  if (!conf) {
    log.Panicf("invalid configuration, err: {}", conf.error());
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run; the log line has to be written before it.
    std::exit(kExitInvalidConfiguration);
  }
  return std::move(*conf);
}

}  // namespace orvel::tunvex
