// End-to-end tests of the transport: the test plugin binary is started as
// the host starts a plugin, and spoken to over its socket with a real gRPC
// client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "PluginLister.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "plugin/grpc_plugin.grpc.pb.h"
#include "plugin/framework/handshake.h"
#include "plugin/framework/transport/launch_env.h"
#include "plugin/framework/transport/server_certificate.h"
#include "plugin_process.h"
#include "support/build_paths.h"
#include "util/base64.h"

#include <google/protobuf/descriptor.pb.h>

namespace cbp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cbp::testing::PluginProcess;
using cbp::testing::SplitFields;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

using Env = std::map<std::string, std::string>;

// The handshake line's certificate field: standard base64 without padding.
constexpr Base64Options kCertField{.padding = Base64Padding::kWithout};

// Turns the certificate bytes announced in a handshake into the PEM text that gRPC takes as root
// certificates. Bytes that do not parse give an empty string, which callers can test for.
std::string DerToPem(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert ? CertificatePem(cert.get()) : std::string();
}

std::shared_ptr<grpc::Channel> InsecureChannel(const std::string& path) {
  return grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
}

std::shared_ptr<grpc::Channel> TlsChannel(const std::string& path, const std::string& serverPem,
                                          const std::string& clientCertPem,
                                          const std::string& clientKeyPem) {
  // The plugin's certificate is self-issued, so it serves as its own root. Empty client strings
  // mean that the client presents no certificate.
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = serverPem;
  options.pem_cert_chain = clientCertPem;
  options.pem_private_key = clientKeyPem;
  grpc::ChannelArguments args;
  // The target is a socket path, which no certificate names, so the name check is pointed at the
  // DNS name the certificate does carry.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("unix:" + path, grpc::SslCredentials(options), args);
}

// A health check of `service`; the answer's status in `status`.
grpc::Status Check(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                   HealthCheckResponse::ServingStatus* status = nullptr) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  // Bounds the call, so that a plugin that never answers fails the test with a status and does not
  // block it.
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  HealthCheckRequest request;
  request.set_service(service);
  HealthCheckResponse response;
  grpc::Status result = stub->Check(&context, request, &response);
  // Set even when the call failed. The response is then still at its default, which is not
  // SERVING, so callers look at the returned status too.
  if (status) *status = response.status();
  return result;
}

// Gives each test a fresh directory for the plugin's sockets, so that leftovers can be detected.
// Starting a process and ending it through the Shutdown call are shared by the tests below.
class TransportE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/cbp-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The environment of a normal launch: the cookie, and TMPDIR pointing at
  // this test's directory.
  Env BaseEnv() const { return {{"QUARROW_PLUGIN", "hello"}, {"TMPDIR", dir_}}; }

  // Starts the plugin with `env`; reads and splits its handshake line.
  std::unique_ptr<PluginProcess> Launch(const Env& env, std::vector<std::string>* fields) {
    auto process = std::make_unique<PluginProcess>(cbp::paths::Executable("transport_test_plugin"), env);
    const std::optional<std::string> line = process->HandshakeLine();
    // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value. On
    // failure the fields stay as they were, so callers check their number before indexing.
    EXPECT_TRUE(line) << "no handshake line; stderr:\n" << process->Stderr();
    if (line) *fields = SplitFields(*line);
    return process;
  }

  // Calls Shutdown and checks the end: the call does not complete normally,
  // the process exits 0 and the socket file is gone.
  void ShutdownAndExpectCleanExit(PluginProcess& process, const std::shared_ptr<grpc::Channel>& channel,
                                  const std::string& path) {
    auto stub = plugin::GRPCController::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    plugin::Empty request, response;
    const grpc::Status status = stub->Shutdown(&context, request, &response);
    EXPECT_FALSE(status.ok()) << "Shutdown must not answer: the connection closes";
    // A call that runs into its deadline is not ok either, so this separates a closed connection
    // from a plugin that hangs.
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // Wait gives -1 for death by a signal and nullopt on timeout, and neither equals 0. Once it
    // returned a status, standard error is complete, so the search for an unwanted log line below
    // is conclusive.
    EXPECT_EQ(process.Wait(), 0) << process.Stderr();
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(process.Stderr().find(R"("@message":"grpc server")"), std::string::npos);
  }

  std::string dir_;
};

TEST_F(TransportE2ETest, WithoutTheRightCookieOnlyTheRefusalIsWritten) {
  struct Case {
    std::string name;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {{"missing", std::nullopt}, {"other case", "HELLO"}, {"extra character", "hello!"}};
  for (const Case& c : cases) {
    Env env = {{"TMPDIR", dir_}};
    // With nullopt the variable is left out altogether, which is a different case from a wrong
    // value.
    if (c.cookie) env["QUARROW_PLUGIN"] = *c.cookie;
    PluginProcess process(cbp::paths::Executable("transport_test_plugin"), env);
    EXPECT_EQ(process.Wait(), 1) << c.name;
    EXPECT_EQ(process.Stderr(), kCookieRefusal) << c.name;
    EXPECT_EQ(process.Stdout(), "") << c.name;
    // An empty directory shows that the plugin gave up before it created its socket.
    EXPECT_TRUE(fs::is_empty(dir_)) << c.name;
  }
}

TEST_F(TransportE2ETest, HandshakeLineVariantsServeAndShutDownCleanly) {
  const std::string socketDir = dir_ + "/sockets";
  fs::create_directory(socketDir);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The plugin
  // inherits the same mask, which limits the mode of its socket: with 022, 0777 becomes 0755.
  const mode_t umaskNow = [] { mode_t m = ::umask(0); ::umask(m); return m; }();
  struct Case {
    std::string name;
    Env extra;
    std::string wantDir;                // the socket's directory
    std::size_t wantFields;
    std::string wantStderr;             // a text the standard error must hold
    mode_t wantMode;
  };
  // Each case changes the normal environment in one respect. An empty TMPDIR falls back to /tmp,
  // and the multiplexing variable adds a seventh field even when its value is "false". With a
  // socket group the mode is 0660 whatever the umask is.
  const Case cases[] = {
      {"cookie only", {}, dir_, 6, R"("@message":"plugin address")", 0777 & ~umaskNow},
      {"host offers version 1 only", {{"PLUGIN_PROTOCOL_VERSIONS", "1"}}, dir_, 6, "", 0777 & ~umaskNow},
      {"a version that is no number", {{"PLUGIN_PROTOCOL_VERSIONS", "2,x"}}, dir_, 6,
       R"(server sent invalid plugin version "x")", 0777 & ~umaskNow},
      {"socket directory", {{"PLUGIN_UNIX_SOCKET_DIR", socketDir}}, socketDir, 6, "", 0777 & ~umaskNow},
      {"no TMPDIR", {{"TMPDIR", ""}}, "/tmp", 6, "", 0777 & ~umaskNow},
      {"multiplexing asked with false", {{"PLUGIN_MULTIPLEX_GRPC", "false"}}, dir_, 7, "", 0777 & ~umaskNow},
      {"group by number", {{"PLUGIN_UNIX_SOCKET_GROUP", std::to_string(::getegid())}}, dir_, 6, "", 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = BaseEnv();
    // Assignment, not insertion, so that a case can replace a variable of the base environment, as
    // the one with the empty TMPDIR does.
    for (const auto& [k, v] : c.extra) env[k] = v;
    std::vector<std::string> fields;
    auto process = Launch(env, &fields);
    ASSERT_EQ(fields.size(), c.wantFields);
    EXPECT_EQ(fields[0], "1");
    // The plugin announces version 2 in every case, also when the host offers only version 1 or
    // sends something that is no number.
    EXPECT_EQ(fields[1], "2");
    EXPECT_EQ(fields[2], "unix");
    // The directory goes into the pattern unescaped, which works because its path holds only
    // letters, digits, slashes and hyphens. The number after "plugin" varies from run to run.
    EXPECT_TRUE(std::regex_match(fields[3], std::regex(c.wantDir + "/plugin[0-9]+"))) << fields[3];
    EXPECT_EQ(fields[4], "grpc");
    // The certificate field is present but empty, because none of these cases hands the plugin a
    // client certificate.
    EXPECT_EQ(fields[5], "");
    if (c.wantFields == 7) {
      EXPECT_EQ(fields[6], "true");
    }
    struct stat st {};
    ASSERT_EQ(::stat(fields[3].c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits, which the line above has already checked, and leaves the
    // permissions.
    EXPECT_EQ(st.st_mode & 0777, c.wantMode);
    EXPECT_EQ(st.st_gid, ::getegid());
    // The address is logged as it is announced.
    EXPECT_TRUE(process->WaitForStderr(R"("address":")" + fields[3] + R"(","network":"unix")"))
        << process->Stderr();
    if (!c.wantStderr.empty()) {
      EXPECT_TRUE(process->WaitForStderr(c.wantStderr)) << process->Stderr();
    }

    auto channel = InsecureChannel(fields[3]);
    HealthCheckResponse::ServingStatus status{};
    ASSERT_TRUE(Check(channel, "plugin", &status).ok());
    EXPECT_EQ(status, HealthCheckResponse::SERVING);
    // Ends the process inside the loop, so that each case also proves that its own socket file is
    // removed, wherever it was created.
    ShutdownAndExpectCleanExit(*process, channel, fields[3]);
  }
}

TEST_F(TransportE2ETest, UnknownGroupIsAnInitErrorWithoutHandshake) {
  Env env = BaseEnv();
  env["PLUGIN_UNIX_SOCKET_GROUP"] = "cbp-no-such-group";
  PluginProcess process(cbp::paths::Executable("transport_test_plugin"), env);
  // An init error ends the process with status 0, unlike the cookie refusal, which exits with 1.
  // The host can tell the failure only from the missing handshake line and the log.
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(process.Stdout(), "");
  EXPECT_NE(process.Stderr().find(
                R"("@level":"error","@message":"plugin init error",)"),
            std::string::npos)
      << process.Stderr();
  EXPECT_NE(process.Stderr().find(
                R"("error":"failed to find gid from \"cbp-no-such-group\": unknown group cbp-no-such-group")"),
            std::string::npos)
      << process.Stderr();
  EXPECT_TRUE(fs::is_empty(dir_)) << "no socket file is left behind";
}

// Keeps one plugin running, started with the normal environment, for the length of a test.
// TearDown ends it through Shutdown, so every test that passes also checks a clean exit after
// whatever it did to the plugin.
class ServingTest : public TransportE2ETest {
 protected:
  void SetUp() override {
    TransportE2ETest::SetUp();
    process_ = Launch(BaseEnv(), &fields_);
    // The path is taken from the fields below, so a failed launch must stop here. TearDown then
    // sees the failure and does not call Shutdown.
    ASSERT_EQ(fields_.size(), 6u);
    path_ = fields_[3];
    channel_ = InsecureChannel(path_);
  }
  void TearDown() override {
    // Skipped when the test has already failed, since a broken plugin would only add errors, and
    // when the test shut the process down itself and reset the pointer.
    if (process_ && !HasFailure()) ShutdownAndExpectCleanExit(*process_, channel_, path_);
    // A process that still runs is killed by this, before its directory is removed.
    process_.reset();
    TransportE2ETest::TearDown();
  }

  std::unique_ptr<PluginProcess> process_;
  std::vector<std::string> fields_;
  std::string path_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServingTest, HealthKnowsTheServerAndPluginOnly) {
  // In the health protocol the empty name stands for the server as a whole.
  for (const std::string name : {"", "plugin"}) {
    HealthCheckResponse::ServingStatus status{};
    const grpc::Status result = Check(channel_, name, &status);
    ASSERT_TRUE(result.ok()) << '"' << name << "\": " << result.error_message();
    EXPECT_EQ(status, HealthCheckResponse::SERVING);
  }
  const grpc::Status unknown = Check(channel_, "other");
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error_message(), "unknown service");

  auto stub = grpc::health::v1::Health::NewStub(channel_);
  {
    // A ClientContext serves a single call, so each watch gets its own.
    grpc::ClientContext context;
    HealthCheckRequest request;
    auto watch = stub->Watch(&context, request);
    HealthCheckResponse response;
    ASSERT_TRUE(watch->Read(&response));
    EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
    // A watch stays open to report later changes, so the client has to cancel it. The failed read
    // that follows shows that no second status was waiting.
    context.TryCancel();
    EXPECT_FALSE(watch->Read(&response));
    watch->Finish();
  }
  {
    grpc::ClientContext context;
    HealthCheckRequest request;
    request.set_service("other");
    // Watching an unknown service streams its status instead of failing.
    auto watch = stub->Watch(&context, request);
    HealthCheckResponse response;
    ASSERT_TRUE(watch->Read(&response));
    EXPECT_EQ(response.status(), HealthCheckResponse::SERVICE_UNKNOWN);
    context.TryCancel();
    EXPECT_FALSE(watch->Read(&response));
    watch->Finish();
  }
}

// Asks one version of the reflection service about the server.
template <typename Service, typename Request, typename Response>
void CheckReflection(const std::shared_ptr<grpc::Channel>& channel) {
  // Both versions of the service have messages with the same accessors, so one template can run
  // the same questions against either.
  auto stub = Service::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = stub->ServerReflectionInfo(&context);
  // Sends one request and waits for its answer before the next, all on a single stream. Each
  // answer must carry the request it belongs to, which would expose replies that are lost or out
  // of step.
  const auto ask = [&](const Request& request) {
    Response response;
    EXPECT_TRUE(stream->Write(request));
    EXPECT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
    return response;
  };

  Request list;
  list.set_list_services("*");
  const Response listed = ask(list);
  std::vector<std::string> names;
  for (const auto& s : listed.list_services_response().service()) names.push_back(s.name());
  // The transport's services first, then the table's in its key order.
  const std::vector<std::string> want = {
      "grpc.health.v1.Health",        "grpc.reflection.v1.ServerReflection",
      "grpc.reflection.v1alpha.ServerReflection", "plugin.GRPCBroker",
      "plugin.GRPCController",        "plugin.GRPCStdio",
      "generated.BackupItemAction",   "v2.BackupItemAction",
      "generated.DeleteItemAction",   "v1.ItemBlockAction",
      "generated.ObjectStore",        "generated.PluginLister",
      "generated.RestoreItemAction",  "v2.RestoreItemAction",
      "generated.VolumeSnapshotter"};
  EXPECT_EQ(names, want);

  Request bySymbol;
  bySymbol.set_file_containing_symbol("plugin.GRPCController");
  const Response file = ask(bySymbol);
  // Only one kind of answer is set in a response; for an error this would be false, and the
  // message then shows what came instead.
  ASSERT_TRUE(file.has_file_descriptor_response()) << file.DebugString();
  std::vector<std::string> fileNames;
  bool controllerFound = false;
  for (const std::string& bytes : file.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(bytes));
    fileNames.push_back(proto.name());
    // The descriptor holds the bare service name; the package "plugin" is stored separately in the
    // file, so the full name would not match here.
    for (const auto& service : proto.service()) controllerFound |= service.name() == "GRPCController";
  }
  ASSERT_FALSE(fileNames.empty());
  EXPECT_EQ(fileNames.front(), "plugin/grpc_plugin.proto");
  EXPECT_TRUE(controllerFound);
  // An imported file must come along too, because a client cannot build the first descriptor
  // without its dependencies.
  EXPECT_NE(std::find(fileNames.begin(), fileNames.end(), "google/protobuf/empty.proto"), fileNames.end());

  Request byName;
  byName.set_file_by_filename("grpc/health/v1/health.proto");
  const Response named = ask(byName);
  // The health file imports nothing, so the answer is that one file alone.
  ASSERT_EQ(named.file_descriptor_response().file_descriptor_proto_size(), 1);

  Request unknown;
  unknown.set_file_containing_symbol("no.such.Symbol");
  // A failed lookup is reported inside an ordinary response. The stream stays open, as the next
  // question on it shows.
  EXPECT_EQ(ask(unknown).error_response().error_code(), grpc::StatusCode::NOT_FOUND);

  Request extensions;
  extensions.set_all_extension_numbers_of_type("plugin.ConnInfo");
  const Response numbers = ask(extensions);
  EXPECT_EQ(numbers.all_extension_numbers_response().base_type_name(), "plugin.ConnInfo");
  // A known type without extensions gives its name and an empty list, which differs from the error
  // for an unknown type.
  EXPECT_EQ(numbers.all_extension_numbers_response().extension_number_size(), 0);

  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ServingTest, ReflectionV1AndV1AlphaDescribeEveryService) {
  {
    SCOPED_TRACE("v1");
    CheckReflection<grpc::reflection::v1::ServerReflection, grpc::reflection::v1::ServerReflectionRequest,
                    grpc::reflection::v1::ServerReflectionResponse>(channel_);
  }
  {
    SCOPED_TRACE("v1alpha");
    CheckReflection<grpc::reflection::v1alpha::ServerReflection,
                    grpc::reflection::v1alpha::ServerReflectionRequest,
                    grpc::reflection::v1alpha::ServerReflectionResponse>(channel_);
  }
}

TEST_F(ServingTest, ProgramOutputReachesTheHostOnlyThroughTheStdioStream) {
  // The stand-in lister writes its markers through every standard stream.
  auto lister = generated::PluginLister::NewStub(channel_);
  grpc::ClientContext listContext;
  generated::ListPluginsResponse plugins;
  // The markers are written before any stdio stream is open, so the plugin has to hold them until
  // StreamStdio is called below.
  ASSERT_TRUE(lister->ListPlugins(&listContext, generated::Empty(), &plugins).ok());
  ASSERT_EQ(plugins.plugins_size(), 1);
  // The lister reports the path the process was started with.
  EXPECT_EQ(plugins.plugins(0).command(), cbp::paths::Executable("transport_test_plugin"));
  EXPECT_EQ(plugins.plugins(0).kind(), "BackupItemAction");
  EXPECT_EQ(plugins.plugins(0).name(), kPluginName);

  auto stdio = plugin::GRPCStdio::NewStub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  auto reader = stdio->StreamStdio(&context, google::protobuf::Empty());
  // These are 3041 bytes, and a chunk carries at most 1024, so standard output needs at least
  // three chunks.
  const std::string wantOut = "marker stdout printf\nmarker stdout cout\n" + std::string(3000, 'x') + "\n";
  const std::string wantErr = "marker stderr fprintf\nmarker stderr cerr\nmarker stderr clog\n";
  std::string out, err;
  plugin::StdioData data;
  // The stream does not end while the plugin runs, so the loop stops by length. Read is reached
  // only while one of the texts is still too short, as a further read would wait for the deadline.
  while ((out.size() < wantOut.size() || err.size() < wantErr.size()) && reader->Read(&data)) {
    EXPECT_GT(data.data().size(), 0u);
    EXPECT_LE(data.data().size(), 1024u);
    ASSERT_TRUE(data.channel() == plugin::StdioData::STDOUT || data.channel() == plugin::StdioData::STDERR);
    (data.channel() == plugin::StdioData::STDOUT ? out : err) += data.data();
  }
  EXPECT_EQ(out, wantOut);
  EXPECT_EQ(err, wantErr);
  context.TryCancel();
  reader->Finish();

  // Nothing reached the inherited descriptors but the handshake line and
  // the log lines.
  EXPECT_EQ(process_->Stdout(), fields_[0] + "|" + fields_[1] + "|" + fields_[2] + "|" + fields_[3] +
                                    "|" + fields_[4] + "|" + fields_[5] + "\n");
  // Standard error may hold log lines, so it is searched for the markers and not compared as a
  // whole.
  EXPECT_EQ(process_->Stderr().find("marker"), std::string::npos) << process_->Stderr();
}

TEST_F(ServingTest, InterruptsAreCountedAndIgnored) {
  // The second signal is sent only after the first has been logged, because equal signals that are
  // pending together merge into one. The count tells the rounds apart, since the message itself is
  // already there from the first.
  for (int count = 1; count <= 2; ++count) {
    ASSERT_EQ(::kill(process_->Pid(), SIGINT), 0);
    EXPECT_TRUE(process_->WaitForStderr(
        R"("@level":"trace","@message":"plugin received interrupt signal, ignoring",)"))
        << process_->Stderr();
    EXPECT_TRUE(process_->WaitForStderr(R"(,"count":)" + std::to_string(count) + "}"))
        << process_->Stderr();
  }
  HealthCheckResponse::ServingStatus status{};
  ASSERT_TRUE(Check(channel_, "", &status).ok());
  EXPECT_EQ(status, HealthCheckResponse::SERVING);
}

TEST_F(ServingTest, RequestsAboveFourMebibytesAreRefused) {
  // The name alone is 4194305 bytes, and its tag and length add five more, so the message is
  // 4194310 bytes against a limit of 4194304.
  const grpc::Status tooBig = Check(channel_, std::string(4 * 1024 * 1024 + 1, 's'));
  EXPECT_EQ(tooBig.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << tooBig.error_message();
  // Now the message is 4194245 bytes, 59 under the limit. NOT_FOUND is the health service's own
  // answer, which proves that the request got through to it.
  const grpc::Status justBelow = Check(channel_, std::string(4 * 1024 * 1024 - 64, 's'));
  EXPECT_EQ(justBelow.error_code(), grpc::StatusCode::NOT_FOUND) << justBelow.error_message();
}

TEST_F(ServingTest, BrokerTakesConnInfoAndSendsNothingThenCloses) {
  auto stub = plugin::GRPCBroker::NewStub(channel_);
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    auto stream = stub->StartStream(&context);
    plugin::ConnInfo info;
    info.set_service_id(3);
    info.set_network("unix");
    info.set_address("/nowhere");
    ASSERT_TRUE(stream->Write(info));
    // Tells the server that nothing more will come. It must then end the stream with OK and
    // without having sent a message.
    stream->WritesDone();
    plugin::ConnInfo back;
    EXPECT_FALSE(stream->Read(&back));
    EXPECT_TRUE(stream->Finish().ok());
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  // The end of the first stream has closed the broker for good, so a second one is refused even
  // though the plugin still serves other calls.
  auto again = stub->StartStream(&context);
  plugin::ConnInfo back;
  EXPECT_FALSE(again->Read(&back));
  const grpc::Status closed = again->Finish();
  EXPECT_EQ(closed.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(closed.error_message(), "broker closed");
}

TEST_F(ServingTest, ShutdownEndsCallsInProgress) {
  auto stdio = plugin::GRPCStdio::NewStub(channel_);
  grpc::ClientContext context;
  auto reader = stdio->StreamStdio(&context, google::protobuf::Empty());
  auto health = grpc::health::v1::Health::NewStub(channel_);
  grpc::ClientContext watchContext;
  auto watch = health->Watch(&watchContext, HealthCheckRequest());
  HealthCheckResponse response;
  // Receiving the first status proves that the watch is running in the plugin before Shutdown is
  // called; otherwise the call might not have arrived yet.
  ASSERT_TRUE(watch->Read(&response));
  // TearDown calls Shutdown: both streams must end with it.
  ShutdownAndExpectCleanExit(*process_, channel_, path_);
  plugin::StdioData data;
  EXPECT_FALSE(reader->Read(&data));
  // The stream is cut off, so it must report an error, where a normal end would look as if the
  // plugin had no more output.
  EXPECT_FALSE(reader->Finish().ok());
  EXPECT_FALSE(watch->Read(&response));
  // The process has already ended, and the null pointer keeps TearDown from calling Shutdown a
  // second time.
  process_.reset();
}

// Prepares two independent client identities, of which the tests announce only the host's to the
// plugin. The server certificate generator can make them because its certificates also allow
// client authentication.
class MutualTlsTest : public TransportE2ETest {
 protected:
  void SetUp() override {
    TransportE2ETest::SetUp();
    auto host = GenerateServerCertificate(std::chrono::system_clock::now());
    auto stranger = GenerateServerCertificate(std::chrono::system_clock::now());
    ASSERT_TRUE(host && stranger);
    hostCert_ = CertificatePem(host->cert.get());
    hostKey_ = PrivateKeyPem(host->key.get());
    strangerCert_ = CertificatePem(stranger->cert.get());
    strangerKey_ = PrivateKeyPem(stranger->key.get());
  }
  std::string hostCert_, hostKey_, strangerCert_, strangerKey_;
};

TEST_F(MutualTlsTest, OnlyTheHostsClientCertificateGetsIn) {
  Env env = BaseEnv();
  // Only the certificate is handed over. The private key stays with the test, which needs it to
  // prove its identity when it connects.
  env["PLUGIN_CLIENT_CERT"] = hostCert_;
  std::vector<std::string> fields;
  auto process = Launch(env, &fields);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_TRUE(process->WaitForStderr(R"("@level":"info","@message":"configuring server automatic mTLS")"));

  // Field 6: the server certificate's DER in base64 without padding.
  EXPECT_EQ(fields[5].find('='), std::string::npos);
  // The decoder is told to expect no padding, in line with the check above that the field holds no
  // "=".
  const Result<std::string> der = DecodeBase64(fields[5], kCertField);
  ASSERT_TRUE(der);
  const std::string serverPem = DerToPem(*der);
  ASSERT_FALSE(serverPem.empty());

  const std::string& path = fields[3];
  struct Case {
    std::string name;
    std::shared_ptr<grpc::Channel> channel;
    bool admitted;
  };
  // The first three clients accept the same server certificate and differ only in what they
  // present themselves; the last one does not speak TLS.
  const Case cases[] = {
      {"host's certificate", TlsChannel(path, serverPem, hostCert_, hostKey_), true},
      {"no client certificate", TlsChannel(path, serverPem, "", ""), false},
      {"another certificate", TlsChannel(path, serverPem, strangerCert_, strangerKey_), false},
      {"no TLS at all", InsecureChannel(path), false},
  };
  for (const Case& c : cases) {
    HealthCheckResponse::ServingStatus status{};
    const grpc::Status result = Check(c.channel, "plugin", &status);
    if (c.admitted) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error_message();
      EXPECT_EQ(status, HealthCheckResponse::SERVING) << c.name;
    } else {
      // The connection is refused before the health service sees the call, so the client reports a
      // connection failure and not an answer of the service.
      EXPECT_EQ(result.error_code(), grpc::StatusCode::UNAVAILABLE) << c.name << ": " << result.error_message();
    }
  }
  // Shutdown has to go through the admitted channel, since the plugin would refuse it on the
  // others.
  ShutdownAndExpectCleanExit(*process, cases[0].channel, path);
}

TEST_F(MutualTlsTest, UnreadableClientCertificateIsLoggedAndAdmitsNoOne) {
  Env env = BaseEnv();
  env["PLUGIN_CLIENT_CERT"] = "not a <certificate>";
  std::vector<std::string> fields;
  auto process = Launch(env, &fields);
  // The plugin still completes its handshake, so the host learns of the problem from the log and
  // from refused connections.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_TRUE(process->WaitForStderr(
      R"("@level":"error","@message":"client cert provided but failed to parse","@timestamp":")"));
  EXPECT_TRUE(process->WaitForStderr(R"("cert":"not a \u003ccertificate\u003e")")) << process->Stderr();
  const std::string serverPem = DerToPem(*DecodeBase64(fields[5], kCertField));
  // Even the host's proper certificate is turned away, because nothing usable was read from the
  // variable to compare it with.
  const grpc::Status refused = Check(TlsChannel(fields[3], serverPem, hostCert_, hostKey_), "plugin");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  // Nothing can call Shutdown now; a termination signal still ends it.
  ::kill(process->Pid(), SIGTERM);
  // Wait returns -1 for a process ended by a signal, so this shows that SIGTERM, unlike SIGINT, is
  // not ignored.
  EXPECT_EQ(process->Wait(), -1);
}

}  // namespace
}  // namespace cbp
