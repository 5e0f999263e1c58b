/*
 * Tests the gRPC services that put plugin handlers on the wire, by calling their methods directly
 * with no server or channel. A request names a plugin, the service gets its handler from a
 * ServerMux, decodes the JSON, runs the action and turns the result or failure into a response or
 * status. Fixture wires this up around a FakeAction whose mode picks the outcome, and Stacks
 * unpacks the stack details of a status. The later tests cover the plugin lister, kinds with
 * nothing registered and the error helpers themselves. NewGrpcService returns a plain
 * grpc::Service, so each test casts it to the type that belongs to the kind it asked for.
 */
#include "plugin/framework/grpc_services.h"

#include <gtest/gtest.h>

#include "BackupItemAction.grpc.pb.h"
#include "ObjectStore.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "google/rpc/status.pb.h"
#include "itemblockaction/v1/ItemBlockAction.grpc.pb.h"
#include "plugin/framework/backup_item_action.h"
#include "plugin/framework/grpc_errors.h"
#include "support/captured_fd.h"

namespace cbp {
namespace {

using nlohmann::json;
using cbp::testing::CapturedFd;

const std::string kName = "ex.io/action";

// An action whose behaviour each test sets.
class FakeAction final : public BackupItemAction {
 public:
  Result<ResourceSelector> AppliesTo() override {
    ResourceSelector s;
    s.IncludedResources = {"cluster.cluster.x-k8s.io", "b"};
    s.ExcludedNamespaces = {"x"};
    s.LabelSelector = "a=b";
    return s;
  }
  Result<ExecuteOutput> Execute(const json& item, const json& backup) override {
    // The arguments are stored before the mode is looked at, so a test can see what was decoded
    // even when the action goes on to fail.
    seenItem = item;
    seenBackup = backup;
    if (mode == "error") return Fail(Error::New("action failed"));
    // WithMessage adds text but no stack, so the status for this mode is expected to carry no
    // stack details.
    if (mode == "annotated") return Fail(Error::WithMessage(Error::New("inner"), "outer"));
    // The three throwing modes differ in type: the project's own Error, a standard exception, and
    // a bare string that does not derive from std::exception.
    if (mode == "throw-error") throw Error::New("thrown with stack");
    if (mode == "throw-exception") throw std::runtime_error("bad thing");
    if (mode == "throw-text") throw "just text";
    ExecuteOutput out;
    // UpdatedItem is left unset, which tells the service to send back the item it was given.
    if (mode == "echo") return out;
    // The keys are written out of order, and one of the additional items is repeated, so that the
    // reply shows what happens to both.
    out.UpdatedItem = json{{"kind", "Cluster"}, {"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
    out.AdditionalItems = {{"g", "r", "ns", "n1"}, {"", "secrets", "", "s"}, {"g", "r", "ns", "n1"}};
    return out;
  }
  // Left empty, it selects the full successful output at the end of Execute.
  std::string mode;
  json seenItem, seenBackup;
};

struct Fixture {
  Fixture() : mux(std::make_shared<ServerMux>("BackupItemAction", NewPluginLogger())) {
    // The factory captures this and reads the action only when a handler is asked for. A Fixture
    // must therefore stay where it was made; a copy or a moved object would leave the factory
    // pointing at the old one.
    mux->Register(kName, [this](const FieldLogger&) -> Result<Handler> {
      return Handler(std::shared_ptr<BackupItemAction>(action));
    });
    // This factory succeeds but yields a handler of the wrong type, so the failure comes from the
    // type check in the service and not from the lookup.
    mux->Register("ex.io/not-an-action",
                  [](const FieldLogger&) -> Result<Handler> { return Handler(std::make_shared<int>(1)); });
    service = NewGrpcService(PluginEntry{"BackupItemAction", mux, nullptr});
  }
  generated::BackupItemAction::Service& Service() {
    // The cast is unchecked and holds only as long as the service was made for the kind
    // "BackupItemAction".
    return static_cast<generated::BackupItemAction::Service&>(*service);
  }
  grpc::Status Execute(std::string item, std::string backup, generated::ExecuteResponse* resp,
                       std::string plugin = kName) {
    generated::ExecuteRequest req;
    req.set_plugin(plugin);
    req.set_item(item);
    req.set_backup(backup);
    // A new context is made for every call, so nothing carries over between calls on the same
    // fixture.
    grpc::ServerContext ctx;
    return Service().Execute(&ctx, &req, resp);
  }
  std::shared_ptr<FakeAction> action = std::make_shared<FakeAction>();
  std::shared_ptr<ServerMux> mux;
  std::unique_ptr<grpc::Service> service;
};

// The Stack details of a status, or none.
std::vector<generated::Stack> Stacks(const grpc::Status& status) {
  std::vector<generated::Stack> stacks;
  // Empty details mean a status without a stack, which is a valid outcome and not a parse failure.
  if (status.error_details().empty()) return stacks;
  google::rpc::Status rich;
  // EXPECT is used here because ASSERT returns without a value and so cannot be used in a function
  // that returns one.
  EXPECT_TRUE(rich.ParseFromString(status.error_details()));
  // The details hold a complete google.rpc.Status, so code and message travel twice, and the two
  // copies must agree.
  EXPECT_EQ(rich.code(), status.error_code());
  EXPECT_EQ(rich.message(), status.error_message());
  for (const auto& any : rich.details()) {
    EXPECT_EQ(any.type_url(), "type.googleapis.com/generated.Stack");
    generated::Stack stack;
    EXPECT_TRUE(any.UnpackTo(&stack));
    stacks.push_back(stack);
  }
  return stacks;
}

TEST(BackupItemActionServiceTest, AppliesToCopiesTheSelector) {
  Fixture f;
  generated::BackupItemActionAppliesToRequest req;
  req.set_plugin(kName);
  generated::BackupItemActionAppliesToResponse resp;
  grpc::ServerContext ctx;
  ASSERT_TRUE(f.Service().AppliesTo(&ctx, &req, &resp).ok());
  ASSERT_TRUE(resp.has_resourceselector());
  const auto& s = resp.resourceselector();
  EXPECT_EQ(std::vector<std::string>(s.includedresources().begin(), s.includedresources().end()),
            (std::vector<std::string>{"cluster.cluster.x-k8s.io", "b"}));
  EXPECT_EQ(s.excludednamespaces_size(), 1);
  // Selector lists that the action did not set arrive empty.
  EXPECT_EQ(s.includednamespaces_size(), 0);
  EXPECT_EQ(s.selector(), "a=b");
}

TEST(BackupItemActionServiceTest, ExecuteReplies) {
  Fixture f;
  generated::ExecuteResponse resp;
  ASSERT_TRUE(f.Execute(R"({"kind":"Cluster","apiVersion":"v"})", R"({"metadata":{"namespace":"q"}})", &resp).ok());
  // The object comes back compact, with its keys sorted at both levels and the null member kept.
  EXPECT_EQ(resp.item(), R"({"a":{"y":null,"z":true},"b":1,"kind":"Cluster"})");
  // The repeated item is still there: additional items are passed on in order and duplicates are
  // not removed.
  ASSERT_EQ(resp.additionalitems_size(), 3);
  EXPECT_EQ(resp.additionalitems(0).group(), "g");
  EXPECT_EQ(resp.additionalitems(1).group(), "");
  EXPECT_EQ(resp.additionalitems(1).resource(), "secrets");
  EXPECT_EQ(resp.additionalitems(2).name(), "n1");
  EXPECT_EQ(f.action->seenBackup["metadata"]["namespace"], "q");

  // No updated item: the request's bytes come back exactly.
  f.action->mode = "echo";
  generated::ExecuteResponse echoed;
  // The extra spaces and the final newline would be lost if the item were parsed and written
  // again, so equality proves that the original text is returned.
  const std::string item = "{ \"kind\" :  \"Cluster\" }\n";
  ASSERT_TRUE(f.Execute(item, "null", &echoed).ok());
  EXPECT_EQ(echoed.item(), item);
  EXPECT_EQ(echoed.additionalitems_size(), 0);
  // A backup of "null" reaches the action as an empty object, so the action can look up members
  // without checking for null first.
  EXPECT_EQ(f.action->seenBackup, json::object());
}

TEST(BackupItemActionServiceTest, Failures) {
  // Rows fall into three groups: the plugin cannot be found or has the wrong type, the JSON is
  // rejected before the action runs, or the action itself fails. Errors that are returned become
  // UNKNOWN and anything thrown becomes ABORTED. The deep item, 100,000 opening brackets, must
  // stop at the limit of 512 levels instead of using up the stack.
  struct Case {
    std::string name;
    std::string mode, plugin, item, backup;
    grpc::StatusCode code;
    std::string message;  // exact, or a prefix when it ends with "*"
    bool stack;
    // When empty, the frame is not checked at all. A thrown Error keeps the stack from where it
    // was created, in FakeAction::Execute, while the other thrown values carry none and get one
    // that starts in HandlePanic.
    std::string firstFrame;  // fragment of the first frame's function
  } cases[] = {
      {"unknown plugin", "", "ex.io/none", R"({"kind":"K"})", "{}", grpc::StatusCode::UNKNOWN,
       "BackupItemAction plugin: ex.io/none was not found or has an invalid name format", true, "GetHandler"},
      {"empty plugin", "", "", R"({"kind":"K"})", "{}", grpc::StatusCode::UNKNOWN,
       "BackupItemAction plugin:  was not found or has an invalid name format", true, ""},
      {"not an action", "", "ex.io/not-an-action", R"({"kind":"K"})", "{}", grpc::StatusCode::UNKNOWN,
       "std::shared_ptr<int> is not a backup item action", true, "getImpl"},
      {"empty item", "", kName, "", "{}", grpc::StatusCode::UNKNOWN, "parse error at line 1, column 1*", true, ""},
      {"null item", "", kName, "null", "{}", grpc::StatusCode::UNKNOWN, "Object 'Kind' is missing in 'null'", true, ""},
      {"no kind", "", kName, R"({"a":1})", "{}", grpc::StatusCode::UNKNOWN,
       R"(Object 'Kind' is missing in '{"a":1}')", true, ""},
      {"empty backup", "", kName, R"({"kind":"K"})", "", grpc::StatusCode::UNKNOWN, "parse error*", true, ""},
      {"both bad: item reported", "", kName, "{", "[", grpc::StatusCode::UNKNOWN, "parse error*", true, ""},
      // A Backup record whose metadata has the wrong types fails the call:
      // read as "no namespace" it would widen the configuration search.
      {"backup metadata not an object", "", kName, R"({"kind":"K"})", R"({"metadata":"ns1"})",
       grpc::StatusCode::UNKNOWN,
       R"(cannot decode the backup record: member "metadata": expected object, got string)", true, ""},
      {"backup namespace not a string", "", kName, R"({"kind":"K"})", R"({"metadata":{"namespace":["ns1"]}})",
       grpc::StatusCode::UNKNOWN,
       R"(cannot decode the backup record: member "metadata.namespace": expected string, got array)", true, ""},
      {"backup name not a string", "", kName, R"({"kind":"K"})", R"({"metadata":{"name":1,"namespace":"q"}})",
       grpc::StatusCode::UNKNOWN,
       R"(cannot decode the backup record: member "metadata.name": expected string, got number)", true, ""},
      {"deep item", "", kName, std::string(100000, '[') , "{}", grpc::StatusCode::UNKNOWN,
       "JSON nests deeper than 512 levels", true, ""},
      {"action error", "error", kName, R"({"kind":"K"})", "{}", grpc::StatusCode::UNKNOWN, "action failed", true, "FakeAction::Execute"},
      {"annotated error has no stack", "annotated", kName, R"({"kind":"K"})", "{}",
       grpc::StatusCode::UNKNOWN, "outer: inner", false, ""},
      {"thrown error keeps its text", "throw-error", kName, R"({"kind":"K"})", "{}",
       grpc::StatusCode::ABORTED, "thrown with stack", true, "FakeAction::Execute"},
      {"thrown exception", "throw-exception", kName, R"({"kind":"K"})", "{}", grpc::StatusCode::ABORTED,
       "plugin panicked: bad thing, stack trace: *", true, "HandlePanic"},
      {"thrown text", "throw-text", kName, R"({"kind":"K"})", "{}", grpc::StatusCode::ABORTED,
       "plugin panicked: just text", true, "HandlePanic"},
  };
  for (const auto& c : cases) {
    // Each row gets its own fixture, so a handler cached by the mux in one case cannot affect the
    // next.
    Fixture f;
    f.action->mode = c.mode;
    generated::ExecuteResponse resp;
    const grpc::Status status = f.Execute(c.item, c.backup, &resp, c.plugin);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    if (c.message.ends_with("*")) {
      // The marker is cut off before comparing: "parse error*" has 12 characters, and the first 11
      // must match the start of the message.
      EXPECT_TRUE(status.error_message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.name << ": " << status.error_message();
    } else {
      EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
    const auto stacks = Stacks(status);
    // This has to be ASSERT, since the lines below read stacks[0].
    ASSERT_EQ(stacks.size(), c.stack ? 1u : 0u) << c.name;
    if (c.stack && !c.firstFrame.empty()) {
      ASSERT_GT(stacks[0].frames_size(), 0);
      EXPECT_NE(stacks[0].frames(0).function().find(c.firstFrame), std::string::npos)
          << c.name << ": " << stacks[0].frames(0).function();
      EXPECT_GT(stacks[0].frames(0).line(), 0);
    }
  }
}

TEST(BackupItemActionServiceTest, ActionStaysCachedAfterAPanic) {
  Fixture f;
  int created = 0;
  // The mux is replaced to count factory calls. The service built by the fixture still holds the
  // old mux, so it has to be rebuilt below as well.
  f.mux = std::make_shared<ServerMux>("BackupItemAction", NewPluginLogger());
  f.mux->Register(kName, [&](const FieldLogger&) -> Result<Handler> {
    ++created;
    return Handler(std::shared_ptr<BackupItemAction>(f.action));
  });
  f.service = NewGrpcService(PluginEntry{"BackupItemAction", f.mux, nullptr});
  f.action->mode = "throw-exception";
  generated::ExecuteResponse resp;
  EXPECT_EQ(f.Execute(R"({"kind":"K"})", "{}", &resp).error_code(), grpc::StatusCode::ABORTED);
  // The same FakeAction object is switched back to success, so the second call shows that the
  // service still works after the throw.
  f.action->mode = "";
  EXPECT_TRUE(f.Execute(R"({"kind":"K"})", "{}", &resp).ok());
  // Two calls but one creation: the handler made for the first call was kept although its Execute
  // threw.
  EXPECT_EQ(created, 1);
}

TEST(PluginListerServiceTest, ListsInOrderAndRejectsBadKinds) {
  auto lister = std::make_shared<PluginLister>(std::vector<PluginIdentifier>{
      {"./cmd", "BackupItemAction", "a.io/x"}, {"./cmd", "VolumeSnapshotter", "b.io/y"}});
  // The lister takes the third slot of the entry and the mux is null, the reverse of the action
  // kinds.
  auto service = NewGrpcService(PluginEntry{"PluginLister", nullptr, lister});
  auto& lister_service = static_cast<generated::PluginLister::Service&>(*service);
  generated::Empty req;
  generated::ListPluginsResponse resp;
  grpc::ServerContext ctx;
  ASSERT_TRUE(lister_service.ListPlugins(&ctx, &req, &resp).ok());
  ASSERT_EQ(resp.plugins_size(), 2);
  EXPECT_EQ(resp.plugins(0).command(), "./cmd");
  EXPECT_EQ(resp.plugins(0).kind(), "BackupItemAction");
  EXPECT_EQ(resp.plugins(1).name(), "b.io/y");

  auto empty = NewGrpcService(PluginEntry{"PluginLister", nullptr, std::make_shared<PluginLister>(
                                                                       std::vector<PluginIdentifier>{})});
  generated::ListPluginsResponse none;
  ASSERT_TRUE(static_cast<generated::PluginLister::Service&>(*empty).ListPlugins(&ctx, &req, &none).ok());
  // Zero bytes on the wire shows that no field is set, not just that the list is empty.
  EXPECT_EQ(none.ByteSizeLong(), 0u);

  // The valid entry comes first on purpose: it must not be left in the response when the second
  // one is refused, so the caller gets the whole list or nothing.
  auto bad = NewGrpcService(PluginEntry{"PluginLister", nullptr, std::make_shared<PluginLister>(
      std::vector<PluginIdentifier>{{"c", "BackupItemAction", "a.io/x"}, {"c", "Nope", "b.io/y"}})});
  generated::ListPluginsResponse badResp;
  const grpc::Status status =
      static_cast<generated::PluginLister::Service&>(*bad).ListPlugins(&ctx, &req, &badResp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "invalid plugin kind: Nope");
  // Unlike the handler failures above, this error is sent without stack details.
  EXPECT_TRUE(status.error_details().empty());
  EXPECT_EQ(badResp.plugins_size(), 0);
}

TEST(EmptyKindServicesTest, AnswerNotFound) {
  const std::string name = "quarrow.io/cluster-backup-plugin";
  grpc::ServerContext ctx;
  {
    auto mux = std::make_shared<ServerMux>("BackupItemActionV2", NewPluginLogger());
    auto service = NewGrpcService(PluginEntry{"BackupItemActionV2", mux, nullptr});
    // The item and backup are left unset. They would fail to parse, so getting the "not found"
    // message shows that the plugin is looked up before the JSON is read.
    v2::ExecuteRequest req;
    req.set_plugin(name);
    v2::ExecuteResponse resp;
    const grpc::Status status = static_cast<v2::BackupItemAction::Service&>(*service).Execute(&ctx, &req, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(),
              "BackupItemActionV2 plugin: " + name + " was not found or has an invalid name format");
    EXPECT_EQ(Stacks(status).size(), 1u);
  }
  {
    auto mux = std::make_shared<ServerMux>("ItemBlockAction", NewPluginLogger());
    auto service = NewGrpcService(PluginEntry{"ItemBlockAction", mux, nullptr});
    v1::ItemBlockActionAppliesToRequest req;
    req.set_plugin(name);
    v1::ItemBlockActionAppliesToResponse resp;
    const grpc::Status status = static_cast<v1::ItemBlockAction::Service&>(*service).AppliesTo(&ctx, &req, &resp);
    EXPECT_EQ(status.error_message(),
              "ItemBlockAction plugin: " + name + " was not found or has an invalid name format");
  }
  // Services are only constructed here, not called. A kind added to kAllPluginKinds without a
  // matching service fails this loop if NewGrpcService returns null for it.
  for (std::string_view kind : kAllPluginKinds) {
    auto mux = std::make_shared<ServerMux>(std::string(kind), NewPluginLogger());
    EXPECT_NE(NewGrpcService(PluginEntry{std::string(kind), mux, nullptr}), nullptr) << kind;
  }
}

TEST(GrpcErrorsTest, StatusForms) {
  // The code decides: with OK the result is a success status even though an error was passed in.
  EXPECT_EQ(NewGRPCErrorWithCode(Error::New("x"), grpc::StatusCode::OK).error_code(), grpc::StatusCode::OK);
  const grpc::Status wrapped = NewGRPCError(Error::Wrap(Error::New("cause"), "message"));
  EXPECT_EQ(wrapped.error_message(), "message: cause");
  // Wrapping an error that already has a stack still yields a single Stack detail, not one for
  // each layer.
  EXPECT_EQ(Stacks(wrapped).size(), 1u);
  const grpc::Status plain = NewGRPCError(Error::WithMessage(Error::New("cause"), "note"));
  EXPECT_TRUE(plain.error_details().empty());
  // The inner error was made with New, which records a stack, but the WithMessage layer on top
  // hides it from ErrorStack.
  EXPECT_FALSE(ErrorStack(Error::WithMessage(Error::New("c"), "n")).has_value());
  // A null argument stands for nothing thrown and gives OK.
  EXPECT_EQ(HandlePanic(nullptr).error_code(), grpc::StatusCode::OK);
}

}  // namespace
}  // namespace cbp
