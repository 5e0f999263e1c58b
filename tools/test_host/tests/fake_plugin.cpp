// A small stand-in plugin for the host's tests. It follows the launch
// contract (cookie, socket directory, client certificate, multiplexing
// field) and serves health, the plugin lister, a backup item action that
// echoes its item, a restore item action (v2) for ConfigMaps, the stdio stream, the service list of both reflection
// versions and the controller's Shutdown.
//
// FAKE_PLUGIN_MODE makes it misbehave on purpose:
//   silent           writes no handshake line and waits
//   exit-early       writes a line to stderr and exits with status 3
//   bad-line         writes a line with network "tcp" and waits
//   stdout-noise     writes "noise\n" on fd 1 after the handshake line
//   ignore-shutdown  answers Shutdown but keeps running
//
// The restore action appends "<call> <argument> <pid>" lines to
// $FAKE_PLUGIN_STATE_DIR/calls.log and keeps per-operation counts there,
// so that tests see calls across processes. A ConfigMap named "fail" fails
// Execute, "skip" is skipped; label "additional: NAME" names the ConfigMap
// NAME of its namespace as an additional item to wait for (ready on the
// second AreAdditionalItemsReady); label "operation: ID" starts operation
// ID, which completes on its second Progress call unless ID starts with
// "slow". The returned item carries the annotation restored-by: fake.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BackupItemAction.grpc.pb.h"
#include "restoreitemaction/v2/RestoreItemAction.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "google/rpc/status.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "plugin/framework/handshake.h"
#include "plugin/grpc_plugin.grpc.pb.h"
#include "test_host/certificates.h"
#include "test_host/handshake.h"
#include "util/base64.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

const std::string kMode = Env("FAKE_PLUGIN_MODE");

// Signals the main thread that the host asked for Shutdown.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  void Raise() {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
  }
};

class Health : public grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* reply) override {
    if (request->service() != "" && request->service() != "plugin") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    reply->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

class Lister : public generated::PluginLister::Service {
 public:
  explicit Lister(std::string command) : command_(std::move(command)) {}
  grpc::Status ListPlugins(grpc::ServerContext*, const generated::Empty*,
                           generated::ListPluginsResponse* reply) override {
    auto* id = reply->add_plugins();
    id->set_command(command_);
    id->set_kind("BackupItemAction");
    id->set_name(cbp::kPluginName);
    return grpc::Status::OK;
  }

 private:
  std::string command_;
};

class Action : public generated::BackupItemAction::Service {
  grpc::Status AppliesTo(grpc::ServerContext*, const generated::BackupItemActionAppliesToRequest*,
                         generated::BackupItemActionAppliesToResponse* reply) override {
    reply->mutable_resourceselector()->add_includedresources("cluster.cluster.x-k8s.io");
    return grpc::Status::OK;
  }
  // Echoes the item with one additional item; the item "fail" fails with a
  // status that carries one generated.Stack detail.
  grpc::Status Execute(grpc::ServerContext*, const generated::ExecuteRequest* request,
                       generated::ExecuteResponse* reply) override {
    if (request->item() == "fail") {
      generated::Stack stack;
      auto* frame = stack.add_frames();
      frame->set_file("/src/fake/execute.cpp");
      frame->set_line(42);
      frame->set_function("fake.Execute");
      google::rpc::Status details;
      details.set_code(2);
      details.set_message("fake failure");
      details.add_details()->PackFrom(stack);
      return grpc::Status(grpc::StatusCode::UNKNOWN, "fake failure", details.SerializeAsString());
    }
    reply->set_item(request->item());
    auto* id = reply->add_additionalitems();
    id->set_group("cluster.x-k8s.io");
    id->set_resource("machines");
    id->set_namespace_("ns");
    id->set_name("m1");
    return grpc::Status::OK;
  }
};

// Appends a line to the call log; counts calls with `key` and returns how
// many there were, this one included.
int LogCall(const std::string& call, const std::string& arg) {
  const std::string dir = Env("FAKE_PLUGIN_STATE_DIR");
  if (dir.empty()) return 1;
  {
    std::ofstream log(dir + "/calls.log", std::ios::app);
    log << call << ' ' << arg << ' ' << ::getpid() << '\n';
  }
  std::ifstream in(dir + "/calls.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(call + " " + arg + " ", 0) == 0) ++n;
  }
  return n;
}

class RestoreAction : public v2::RestoreItemAction::Service {
  grpc::Status AppliesTo(grpc::ServerContext*, const v2::RestoreItemActionAppliesToRequest*,
                         v2::RestoreItemActionAppliesToResponse* reply) override {
    reply->mutable_resourceselector()->add_includedresources("configmaps");
    return grpc::Status::OK;
  }
  grpc::Status Execute(grpc::ServerContext*, const v2::RestoreItemActionExecuteRequest* request,
                       v2::RestoreItemActionExecuteResponse* reply) override {
    auto item = nlohmann::json::parse(request->item(), nullptr, false);
    auto fromBackup = nlohmann::json::parse(request->itemfrombackup(), nullptr, false);
    if (!item.is_object() || !fromBackup.is_object()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "items are not JSON objects");
    }
    const auto& meta = item["metadata"];
    const std::string name = meta.value("name", "");
    LogCall("execute", name);
    // The item comes stripped; the backed-up one keeps its uid.
    if (meta.contains("uid") || !fromBackup["metadata"].contains("uid")) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "item and itemFromBackup mixed up");
    }
    if (name == "fail") return grpc::Status(grpc::StatusCode::UNKNOWN, "fake restore failure");
    if (name == "skip") {
      reply->set_skiprestore(true);
      return grpc::Status::OK;
    }
    const auto labels = meta.value("labels", nlohmann::json::object());
    if (labels.contains("additional")) {
      auto* id = reply->add_additionalitems();
      id->set_resource("configmaps");
      id->set_namespace_(meta.value("namespace", ""));
      id->set_name(labels["additional"].get<std::string>());
      reply->set_waitforadditionalitems(true);
    }
    if (labels.contains("operation")) reply->set_operationid(labels["operation"].get<std::string>());
    item["metadata"]["annotations"]["restored-by"] = "fake";
    reply->set_item(item.dump());
    return grpc::Status::OK;
  }
  grpc::Status Progress(grpc::ServerContext*, const v2::RestoreItemActionProgressRequest* request,
                        v2::RestoreItemActionProgressResponse* reply) override {
    const int calls = LogCall("progress", request->operationid());
    auto* progress = reply->mutable_progress();
    progress->set_ncompleted(calls);
    progress->set_ntotal(2);
    progress->set_description("call " + std::to_string(calls));
    progress->mutable_started()->set_seconds(1700000000);
    progress->set_completed(calls >= 2 && request->operationid().rfind("slow", 0) != 0);
    return grpc::Status::OK;
  }
  grpc::Status Cancel(grpc::ServerContext*, const v2::RestoreItemActionCancelRequest* request,
                      google::protobuf::Empty*) override {
    LogCall("cancel", request->operationid());
    return grpc::Status::OK;
  }
  grpc::Status AreAdditionalItemsReady(grpc::ServerContext*,
                                       const v2::RestoreItemActionItemsReadyRequest* request,
                                       v2::RestoreItemActionItemsReadyResponse* reply) override {
    const std::string first =
        request->additionalitems().empty() ? "" : request->additionalitems(0).name();
    reply->set_ready(LogCall("ready", first) >= 2);
    return grpc::Status::OK;
  }
};

class Stdio : public plugin::GRPCStdio::Service {
  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>* writer) override {
    plugin::StdioData data;
    data.set_channel(plugin::StdioData::STDOUT);
    data.set_data("fake stdout\n");
    writer->Write(data);
    data.set_channel(plugin::StdioData::STDERR);
    data.set_data("fake stderr\n");
    writer->Write(data);
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status::OK;
  }
};

// Answers list_services requests with a fixed list; refuses everything else.
template <typename Base, typename Request, typename Response>
class Reflection : public Base {
  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    Request request;
    while (stream->Read(&request)) {
      Response response;
      if (request.has_list_services()) {
        for (const char* name :
             {"generated.BackupItemAction", "generated.PluginLister", "grpc.health.v1.Health"}) {
          response.mutable_list_services_response()->add_service()->set_name(name);
        }
      } else {
        response.mutable_error_response()->set_error_code(
            static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
        response.mutable_error_response()->set_error_message("not supported");
      }
      stream->Write(response);
    }
    return grpc::Status::OK;
  }
};
namespace r1 = grpc::reflection::v1;
namespace r1a = grpc::reflection::v1alpha;
using ReflectionV1 = Reflection<r1::ServerReflection::Service, r1::ServerReflectionRequest,
                                r1::ServerReflectionResponse>;
using ReflectionV1Alpha = Reflection<r1a::ServerReflection::Service, r1a::ServerReflectionRequest,
                                     r1a::ServerReflectionResponse>;

class Controller : public plugin::GRPCController::Service {
 public:
  explicit Controller(StopSignal& stop) : stop_(stop) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    if (kMode != "ignore-shutdown") stop_.Raise();
    return grpc::Status::OK;
  }

 private:
  StopSignal& stop_;
};

void WaitForever() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  cbp::HandshakeConfig config;
  if (Env(config.MagicCookieKey.c_str()) != config.MagicCookieValue) {
    std::fputs(
        "This binary is a plugin. These are not meant to be executed directly.\n"
        "Please execute the program that consumes these plugins, which will\n"
        "load any plugins automatically\n",
        stderr);
    return 1;
  }
  if (kMode == "exit-early") {
    std::fputs("fake plugin: giving up early\n", stderr);
    return 3;
  }
  if (kMode == "silent") WaitForever();
  if (kMode == "bad-line") {
    std::printf("1|2|tcp|127.0.0.1:1234|grpc|\n");
    std::fflush(stdout);
    WaitForever();
  }

  std::string dir = Env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  std::random_device random;
  std::string path;
  do {
    path = dir + "plugin" + std::to_string(static_cast<uint32_t>(random()));
  } while (::access(path.c_str(), F_OK) == 0);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string certField;
  std::string clientCert = Env("PLUGIN_CLIENT_CERT");
  if (!clientCert.empty()) {
    cbp::testhost::CertificateRequest request;
    request.commonName = "localhost";
    request.dnsNames = {"localhost"};
    request.clientAuth = request.serverAuth = true;
    auto cert = cbp::testhost::MakeSelfSignedCertificate(request);
    if (!cert) {
      std::fprintf(stderr, "fake plugin: %s\n", cert.error().Text().c_str());
      return 1;
    }
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = clientCert;
    ssl.pem_key_cert_pairs.push_back({cert->keyPem, cert->certPem});
    creds = grpc::SslServerCredentials(ssl);
    certField = cbp::EncodeBase64(cert->certDer, cbp::testhost::kCertificateBase64);
  }

  StopSignal stop;
  Health health;
  Lister lister(argv[0]);
  Action action;
  RestoreAction restoreAction;
  Stdio stdio;
  Controller controller(stop);
  ReflectionV1 reflectionV1;
  ReflectionV1Alpha reflectionV1Alpha;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, creds);
  builder.RegisterService(&health);
  builder.RegisterService(&lister);
  builder.RegisterService(&action);
  builder.RegisterService(&restoreAction);
  builder.RegisterService(&stdio);
  builder.RegisterService(&controller);
  builder.RegisterService(&reflectionV1);
  builder.RegisterService(&reflectionV1Alpha);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "fake plugin: cannot serve on %s\n", path.c_str());
    return 1;
  }

  std::fprintf(stderr,
               "{\"@level\":\"debug\",\"@message\":\"plugin address\",\"address\":\"%s\"}\n",
               path.c_str());
  std::printf("1|2|unix|%s|grpc|%s%s\n", path.c_str(), certField.c_str(),
              Env("PLUGIN_MULTIPLEX_GRPC").empty() ? "" : "|true");
  std::fflush(stdout);
  if (kMode == "stdout-noise") {
    std::printf("noise\n");
    std::fflush(stdout);
  }

  stop.Wait();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  ::unlink(path.c_str());
  return 0;
}
