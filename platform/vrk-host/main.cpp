// orvel-sim-host: the cloud's primary host application, simulated (README.md). Watches
// the node messages of a group, sends node commands and metric writes.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/stop_signals.h"
#include "platform/vrk-host/sim_host.h"

namespace {

using orvel::platform::vrkhost::Options;
using orvel::platform::vrkhost::SimHost;

constexpr int kBadArguments = 2;

int Fatal(const std::string& message) {
  std::cerr << "orvel-sim-host: " << message << "\n";
  return 1;
}

// Parses "HOST:PORT".
bool SplitBroker(const std::string& text, Options& opts) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  try {
    size_t used = 0;
    const int port = std::stoi(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1 || port < 1 || port > 65535) return false;
    opts.host = text.substr(0, colon);
    opts.port = port;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Until the host is on line a stop signal ends the process as its default action would:
// there is nothing to end in order yet (the will announces the host offline should the
// connection be up). From then on it ends the watch in order.
int Watch(Options opts, orvel::StopSignals& signals) {
  std::mutex out_mu;
  opts.offline_will = true;
  opts.on_message = [&](const std::string& topic, const std::string& payload) {
    std::lock_guard lock(out_mu);
    std::cout << SimHost::Describe(topic, payload) << std::flush;
  };
  SimHost host(opts);
  if (auto st = host.Connect(); !st) return Fatal(st.error().message());
  if (auto st = host.Online(true); !st) return Fatal(st.error().message());
  std::cerr << fmt::format("orvel-sim-host: {} online on {}:{}, watching spBv1.0/{}/#\n", opts.host_id, opts.host,
                           opts.port, opts.group);
  signals.Wait();
  if (auto st = host.Online(false); !st) return Fatal(st.error().message());
  std::cerr << "orvel-sim-host: offline\n";
  return 0;
}

int Command(Options opts, const std::string& node, const std::string& name, bool value, const std::string& task_id,
            const std::optional<std::string>& data, int wait) {
  SimHost host(std::move(opts));
  if (auto st = host.Connect(); !st) return Fatal(st.error().message());
  auto answer =
      host.Command(node, name, {.value = value, .task_id = task_id, .data = data}, std::chrono::seconds(wait));
  if (!answer) return Fatal(answer.error().message());
  if (!*answer) return Fatal(fmt::format("no answer from {} within {} s", node, wait));
  std::cout << fmt::format("code {}\ntaskId {}\ndata {}\n", (*answer)->code, (*answer)->task_id, (*answer)->data);
  return 0;
}

int Write(Options opts, const std::string& node, const std::string& metric, const std::string& type,
          const std::string& value, int wait) {
  SimHost host(opts);
  if (auto st = host.Connect(); !st) return Fatal(st.error().message());
  auto data = host.Write(node, metric, type, value, std::chrono::seconds(wait));
  if (!data) return Fatal(data.error().message());
  if (!*data) return Fatal(fmt::format("no data message with {} within {} s", metric, wait));
  std::cout << SimHost::Describe(host.NodeTopic("NDATA", node), (*data)->SerializeAsString());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread of the process has them blocked.
  orvel::BlockStopSignals();
  // A write to a connection the broker has closed fails with EPIPE instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app(
      "The cloud's primary host application, simulated: announces the host's state and watches the node\n"
      "messages of a group, or sends one node command or metric write and prints the node's answer.\n\n"
      "  orvel-sim-host --broker HOST:PORT --ca CA.pem --cert CERT.pem --key KEY.pem --group GROUP\n"
      "                 [--host-id VRKHostApplication] watch\n"
      "      publishes the host state online (retained), prints every node message of the group\n"
      "      (topic and seq, then one line per metric: name, datatype, value, properties) until\n"
      "      SIGTERM or SIGINT, then publishes the state offline and ends 0.\n"
      "  orvel-sim-host ... command NODE NAME [--bool true|false] [--task-id ID] [--data TEXT] [--wait S]\n"
      "      sends the command NAME to NODE and prints its answer (code, taskId, data);\n"
      "      exit 0 on an answer within --wait seconds (default 30), 1 on none.\n"
      "  orvel-sim-host ... write NODE METRIC --type DATATYPE --value VALUE [--wait S]\n"
      "      writes the metric (DATATYPE a Sparkplug name: Int8 ... UInt64, Float, Double, Boolean,\n"
      "      String, Text, Bytes as hex) and prints the data message carrying it that follows;\n"
      "      exit 0 when one came within --wait seconds (default 30), 1 when none did.\n"
      "Bad arguments end with status 2.",
      "orvel-sim-host");
  app.require_subcommand(1);
  app.fallthrough();  // the connection options may follow the subcommand too
  std::string broker;
  Options opts;
  opts.port = 0;
  app.add_option("--broker", broker, "the broker, HOST:PORT")->required();
  app.add_option("--ca", opts.ca, "PEM file of the broker's CA")->required()->check(CLI::ExistingFile);
  app.add_option("--cert", opts.cert, "PEM file of the host's client certificate")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--key", opts.key, "PEM file of the client certificate's key")->required()->check(CLI::ExistingFile);
  app.add_option("--group", opts.group, "the Sparkplug group")->required();
  app.add_option("--host-id", opts.host_id, "the primary host's id")->capture_default_str();

  CLI::App* watch = app.add_subcommand("watch", "announce the host and print the group's node messages");

  CLI::App* command = app.add_subcommand("command", "send one node command and print the answer");
  std::string node, name, task_id, data, value_word = "true";
  int wait = 30;
  command->add_option("NODE", node, "the node id")->required();
  command->add_option("NAME", name, "the command, e.g. \"Node Control/Rebirth\"")->required();
  command->add_option("--bool", value_word, "the command's boolean value")->check(CLI::IsMember({"true", "false"}));
  command->add_option("--task-id", task_id, "the \"taskId\" property");
  CLI::Option* data_opt = command->add_option("--data", data, "the \"data\" property (left out without it)");
  command->add_option("--wait", wait, "seconds to wait for the answer")->check(CLI::Range(0, 86400));

  CLI::App* write = app.add_subcommand("write", "write one metric and print the data message that follows");
  std::string metric, type, value;
  write->add_option("NODE", node, "the node id")->required();
  write->add_option("METRIC", metric, "the metric's name")->required();
  write->add_option("--type", type, "the Sparkplug datatype, e.g. Int32, String, Boolean")->required();
  write->add_option("--value", value, "the value")->required();
  write->add_option("--wait", wait, "seconds to wait for a data message")->check(CLI::Range(0, 86400));

  try {
    app.parse(argc, argv);
    if (!SplitBroker(broker, opts)) throw CLI::ValidationError("--broker", "expected HOST:PORT, got " + broker);
    if (write->parsed()) {
      if (auto st = SimHost::CheckValue(type, value); !st) throw CLI::ValidationError("--value", st.error().message());
    }
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kBadArguments;
  }
  // The stop signals are taken on a thread of their own, never by one of the MQTT
  // client's, and end the program at any time: a command or a write, and a watch still
  // connecting, as the signal's default action would.
  orvel::StopSignals signals(orvel::StopSignals::Start::kDefaultAction);
  if (watch->parsed()) return Watch(std::move(opts), signals);
  if (command->parsed()) {
    return Command(std::move(opts), node, name, value_word == "true", task_id,
                   data_opt->count() > 0 ? std::optional<std::string>(data) : std::nullopt, wait);
  }
  return Write(std::move(opts), node, metric, type, value, wait);
}
