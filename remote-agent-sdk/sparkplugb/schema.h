// The Sparkplug B payload schema as the SDK compiles it (sparkplug_b.proto), for those
// outside the SDK that read or write the node's payloads: the cloud's host application
// stand-in (platform/vrk-host) and the payload fuzzer. The SDK's own folders include the
// generated header beside its connection.
//
//   orvel::sdk::sparkplugb::Payload p;
//   if (!p.ParseFromString(bytes)) ...
//   for (const auto& m : p.metrics()) Show(m.name());
//
// Thread safety: as protobuf messages: one object belongs to one thread at a time.
#pragma once

#include "remote-agent-sdk/internal/agent/connection/sparkplugb/sparkplug_b.pb.h"
