// cbp-test-host: starts a plugin the way the backup server does, prints its
// handshake, lists its plugins, asks what the action applies to, runs
// Execute on the given items and shuts it down. Exit status 0 when every
// call succeeded, 1 when one failed, 2 on a usage error.
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "plugin/framework/handshake.h"
#include "test_host/plugin_process.h"
#include "util/json_writer.h"

namespace {

using cbp::testhost::PluginProcess;

constexpr const char* kUsage =
    "usage: cbp-test-host --plugin PATH [--no-tls] [--kubeconfig FILE] [--name PLUGIN]\n"
    "                     [--list] [--applies-to] [--execute ITEM.json --backup BACKUP.json]...\n"
    "Without --list and --applies-to both calls are made.\n";

// The paths of one --execute and the --backup that follows it.
struct ExecuteFiles {
  std::string item, backup;
};

struct Options {
  std::string plugin, kubeconfig, name = cbp::kPluginName;
  bool tls = true, list = false, appliesTo = false;
  std::vector<ExecuteFiles> executes;
};

// Fills `options` from the command line and stops at the first mistake, with its text in `error`.
// `options` may be partly filled by then, so it is of use only after true.
bool ParseArgs(int argc, char** argv, Options& options, std::string& error) {
  // True between an --execute and its --backup, while the last entry of `executes` still lacks its
  // backup path.
  bool pendingExecute = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the value and moves `i` past it, so the loop doesn't read it as
    // an option. The value isn't inspected: "--name --list" sets the name to "--list".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "--plugin") {
      if (!value(options.plugin)) return false;
    } else if (arg == "--kubeconfig") {
      if (!value(options.kubeconfig)) return false;
    } else if (arg == "--name") {
      if (!value(options.name)) return false;
    } else if (arg == "--no-tls") {
      options.tls = false;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--applies-to") {
      options.appliesTo = true;
    } else if (arg == "--execute") {
      // A second --execute here would leave the previous entry without a backup.
      if (pendingExecute) {
        error = "--execute without its --backup";
        return false;
      }
      options.executes.emplace_back();
      if (!value(options.executes.back().item)) return false;
      pendingExecute = true;
    } else if (arg == "--backup") {
      if (!pendingExecute) {
        error = "--backup without a preceding --execute";
        return false;
      }
      // The pair is complete only now; the next --execute starts a new entry.
      if (!value(options.executes.back().backup)) return false;
      pendingExecute = false;
    } else {
      error = "unknown argument " + arg;
      return false;
    }
  }
  // Catches an --execute at the end of the line, which no later argument could reveal.
  if (pendingExecute) {
    error = "--execute without its --backup";
    return false;
  }
  if (options.plugin.empty()) {
    error = "--plugin is required";
    return false;
  }
  // One of the two flags alone limits the run to that call. --execute doesn't count here, so a
  // command line with only --execute still makes both calls first.
  if (!options.list && !options.appliesTo) options.list = options.appliesTo = true;
  return true;
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string and true.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

std::string ToJson(const google::protobuf::Message& message) {
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  // Prints field names as the .proto file spells them instead of in lowerCamelCase.
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(message, &json, options);
  return json;
}

// The returned item as it came (without trailing white space) when it is
// JSON, else as a JSON string.
std::string ItemJson(const std::string& item) {
  // Accepted JSON has at least one character that isn't white space, so the search finds one: for
  // "{}\n" it gives 1, and substr keeps 2 characters.
  if (nlohmann::json::accept(item)) return item.substr(0, item.find_last_not_of(" \t\r\n") + 1);
  std::string out;
  cbp::AppendJsonString(out, item);
  return out;
}

// Reports a failed call with its status and any stack it carried.
void ReportFailure(const std::string& call, const grpc::Status& status) {
  std::cerr << cbp::testhost::RpcError(call, status).Text() << "\n";
  // The stacks are optional; without them the status line above is the whole report.
  auto stacks = cbp::testhost::StackDetails(status);
  if (!stacks) return;
  for (const auto& stack : *stacks) {
    for (const auto& frame : stack.frames()) {
      std::cerr << "    " << frame.function() << "\n        " << frame.file() << ":" << frame.line()
                << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseArgs(argc, argv, options, error)) {
    std::cerr << "cbp-test-host: " << error << "\n" << kUsage;
    return 2;
  }
  // All files are read before the plugin starts, so an unreadable one ends the run with status 2
  // and no process launched. Entry i here belongs to options.executes[i], which the Execute loop
  // relies on for its labels.
  std::vector<std::pair<std::string, std::string>> documents;
  for (const auto& files : options.executes) {
    std::string item, backup;
    if (!ReadFile(files.item, item) || !ReadFile(files.backup, backup)) {
      std::cerr << "cbp-test-host: cannot read " << files.item << " or " << files.backup << "\n";
      return 2;
    }
    documents.emplace_back(std::move(item), std::move(backup));
  }

  cbp::testhost::LaunchOptions launch;
  launch.pluginPath = options.plugin;
  launch.mutualTls = options.tls;
  // Travels as an extra variable, so it replaces a KUBECONFIG inherited from this process.
  if (!options.kubeconfig.empty()) launch.env.emplace_back("KUBECONFIG", options.kubeconfig);
  auto launched = PluginProcess::Launch(launch);
  if (!launched) {
    std::cerr << "cbp-test-host: " << launched.error().Text() << "\n";
    return 1;
  }
  PluginProcess& plugin = **launched;
  std::cout << "handshake: " << plugin.GetHandshake().raw << "\n";

  // Cleared by any failed step. The run goes on regardless, so one run reports every failure and
  // still reaches the shutdown.
  bool ok = true;
  if (options.list) {
    auto reply = plugin.ListPlugins();
    if (reply) {
      std::cout << "ListPlugins: " << ToJson(*reply) << "\n";
    } else {
      ReportFailure("ListPlugins", reply.error());
      ok = false;
    }
  }
  if (options.appliesTo) {
    auto reply = plugin.AppliesTo(options.name);
    if (reply) {
      std::cout << "AppliesTo: " << ToJson(*reply) << "\n";
    } else {
      ReportFailure("AppliesTo", reply.error());
      ok = false;
    }
  }
  for (std::size_t i = 0; i < documents.size(); ++i) {
    auto reply = plugin.Execute(options.name, documents[i].first, documents[i].second);
    if (!reply) {
      ReportFailure("Execute " + options.executes[i].item, reply.error());
      ok = false;
      continue;
    }
    // The object is put together as text so that the item appears as the plugin returned it, not
    // parsed and printed again. Two additional items A and B give
    // {"item":...,"additionalItems":[A,B]}.
    std::string json = "{\"item\":" + ItemJson(reply->item()) + ",\"additionalItems\":[";
    for (int k = 0; k < reply->additionalitems_size(); ++k) {
      json += (k > 0 ? "," : "") + ToJson(reply->additionalitems(k));
    }
    std::cout << "Execute " << options.executes[i].item << ": " << json << "]}\n";
  }

  grpc::Status stopped = plugin.Shutdown();
  if (!stopped.ok()) {
    ReportFailure("Shutdown", stopped);
    ok = false;
  }
  int status = plugin.Wait(5000);
  std::cout << "plugin exit status: " << status << "\n";
  // A nonzero status fails the run even when every call succeeded.
  if (status != 0) ok = false;
  // Printed after the wait, so it can include what the plugin wrote while shutting down.
  if (!ok) std::cerr << "plugin stderr:\n" << plugin.StderrText();
  return ok ? 0 : 1;
}
