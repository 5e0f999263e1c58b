/*
 * Checks a Kubernetes API client by letting it talk to an in-process HTTP server and comparing its
 * results, its exact error texts and the requests the server saw. A typical test registers canned
 * answers as route handlers, builds a client from the server's URL, makes calls and then inspects
 * both ends. Some handlers refer to locals of the test, so those locals are declared before the
 * server and outlive it. Tables of cases drive the error, write and path checks, while the JSON
 * patch helpers are tested directly on strings without a server.
 */
#include "kube/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "kube/api_errors.h"
#include "kube/http_client.h"
#include "kube/json_patch.h"
#include "temp_dir.h"
#include "test_server.h"

namespace cbp::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;

// The two resources cover both URL layouts: a named group is served under /apis/example.com/v1,
// the empty core group under /api/v1. Error texts differ in the same way, with
// "widgets.example.com" against plain "secrets".
const GroupVersionResource kWidgets{"example.com", "v1", "widgets"};
const GroupVersionResource kSecrets{"", "v1", "secrets"};

// Doubles as the Accept value that one handler compares against to tell a whole-object get from a
// metadata get, so it must stay the bare media type without parameters.
constexpr const char* kJson = "application/json";

// Uses EXPECT because a fatal ASSERT needs a function returning void. The client is moved out of
// the result, so the caller becomes its sole owner.
std::unique_ptr<ApiClient> Client(const std::string& host) {
  ClientConfig cfg;
  cfg.Host = host;
  auto client = ApiClient::New(cfg);
  EXPECT_TRUE(client) << client.error().Text();
  return std::move(*client);
}

// The message is pasted into the JSON unescaped, so callers must pass text that is already
// JSON-escaped. For example the raw literal \"w\" reaches the client's decoder as an escaped quote
// and comes out as "w" in the error text.
std::string Status(int code, const std::string& reason, const std::string& message) {
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":")" +
         message + R"(","reason":")" + reason + R"(","code":)" + std::to_string(code) + "}";
}

// Answers with a fixed status, content type and body.
struct Answer {
  int status;
  std::string contentType, body;
};

// Runs each canned answer through a list and a single get, since the fallback texts name the verb
// and the target. With a usable Status both calls give the server's message alone; without one the
// text ends in "(get widgets.example.com)" for the list and "(get secrets s1)" for the get. Body
// text of a 500 or 502 is trimmed and quoted inside the message, and unprintable bytes become
// "unknown".
TEST(ApiClientTest, ErrorTexts) {
  struct Case {
    std::string name;
    Answer answer;
    std::string listText;  // for a list of widgets
    std::string getText;   // for a metadata get of secret s1
  } cases[] = {
      {"404 Status",
       {404, kJson, Status(404, "NotFound", R"(widgets.example.com \"w\" not found)")},
       R"(widgets.example.com "w" not found)",
       R"(widgets.example.com "w" not found)"},
      {"404 without Status",
       {404, "text/plain", ""},
       "the server could not find the requested resource (get widgets.example.com)",
       "the server could not find the requested resource (get secrets s1)"},
      {"404 JSON that is not a Status",
       {404, kJson, R"({"kind":"Other"})"},
       "the server could not find the requested resource (get widgets.example.com)",
       "the server could not find the requested resource (get secrets s1)"},
      {"405",
       {405, "", ""},
       "the server does not allow this method on the requested resource (get widgets.example.com)",
       "the server does not allow this method on the requested resource (get secrets s1)"},
      {"403 Status",
       {403, kJson,
        Status(
            403, "Forbidden",
            R"(configmaps is forbidden: User \"system:serviceaccount:quarrow:plugin\" cannot list resource \"configmaps\" in API group \"\" in the namespace \"ns1\")")},
       R"(configmaps is forbidden: User "system:serviceaccount:quarrow:plugin" cannot list resource "configmaps" in API group "" in the namespace "ns1")",
       R"(configmaps is forbidden: User "system:serviceaccount:quarrow:plugin" cannot list resource "configmaps" in API group "" in the namespace "ns1")"},
      {"401 Status",
       {401, kJson, Status(401, "Unauthorized", "Unauthorized")},
       "Unauthorized",
       "Unauthorized"},
      {"401 without Status",
       {401, "", ""},
       "the server has asked for the client to provide credentials (get widgets.example.com)",
       "the server has asked for the client to provide credentials (get secrets s1)"},
      {"500 text",
       {500, "text/plain; charset=utf-8", "  storage \"leader\" lost\n"},
       R"(an error on the server ("storage \"leader\" lost") has prevented the request from succeeding (get widgets.example.com))",
       R"(an error on the server ("storage \"leader\" lost") has prevented the request from succeeding (get secrets s1))"},
      {"502 HTML",
       {502, "text/html", "<html>bad gateway</html>"},
       R"(an error on the server ("<html>bad gateway</html>") has prevented the request from succeeding (get widgets.example.com))",
       R"(an error on the server ("<html>bad gateway</html>") has prevented the request from succeeding (get secrets s1))"},
      {"500 binary",
       {500, "application/octet-stream", "\x01\x02"},
       R"(an error on the server ("unknown") has prevented the request from succeeding (get widgets.example.com))",
       R"(an error on the server ("unknown") has prevented the request from succeeding (get secrets s1))"},
      // A server's message goes into texts that end up in log lines: it is
      // capped, and control characters cannot forge or break lines.
      {"Status with control characters",
       {500, kJson, Status(500, "InternalError", R"(line one\nline two \u001b[31mred\u001b[0m\ttab)")},
       R"(line one\nline two \x1b[31mred\x1b[0m\ttab)",
       R"(line one\nline two \x1b[31mred\x1b[0m\ttab)"},
      {"huge Status message",
       {500, kJson, Status(500, "InternalError", std::string(3000, 'x'))},
       std::string(2048, 'x') + "...",
       std::string(2048, 'x') + "..."},
      {"403 text with a newline",
       {403, "text/plain", "denied\nFAKE LOG LINE"},
       R"(denied\nFAKE LOG LINE (get widgets.example.com))",
       R"(denied\nFAKE LOG LINE (get secrets s1))"},
      {"418",
       {418, "", ""},
       "the server responded with the status code 418 but did not return more information (get "
       "widgets.example.com)",
       "the server responded with the status code 418 but did not return more information (get "
       "secrets s1)"},
  };
  // Each case gets a fresh server, which ends with the loop pass, so the handler may refer to the
  // case by reference.
  for (const auto& c : cases) {
    auto server = TestServer::Start([&](httplib::Server& s) {
      auto handler = [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.answer.status;
        // Cases with neither type nor body, such as 405 and 418, skip this call and so send a bare
        // status. The empty text/plain 404 still goes through it, which covers an answer that has
        // a type but no text.
        if (!c.answer.contentType.empty() || !c.answer.body.empty()) {
          res.set_content(c.answer.body, c.answer.contentType);
        }
      };
      // The list runs with an empty namespace, so its path has no namespaces segment, while the
      // get names ns1 and s1.
      s.Get("/apis/example.com/v1/widgets", handler);
      s.Get("/api/v1/namespaces/ns1/secrets/s1", handler);
    });
    auto client = Client(server->URL());
    auto list = client->ListMetadata(kWidgets, "", {});
    // The case name is printed on failure because the loop shares these lines among all cases.
    // ASSERT stops the test here, as error() below is only meaningful on a failed result.
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error().Text(), c.listText) << c.name;
    auto get = client->GetMetadata(kSecrets, "ns1", "s1");
    ASSERT_FALSE(get) << c.name;
    EXPECT_EQ(get.error().Text(), c.getText) << c.name;
    // Reads carry the answer's status as the error's code.
    EXPECT_EQ(list.error().Code(), c.answer.status) << c.name;
    EXPECT_EQ(get.error().Code(), c.answer.status) << c.name;
  }
}

// What a server saw of one write.
struct SeenWrite {
  // The order of these members matters: the recorder and the expected values in the write test
  // both fill them by position. The length is kept as the header's text, not as a number.
  std::string method, path, contentType, contentLength, authorization, body;
};

// A server whose writes of widgets answer `answer` and are recorded.
std::unique_ptr<TestServer> WriteServer(const Answer& answer, std::vector<SeenWrite>& seen,
                                        std::mutex& mu) {
  // The answer is captured by copy because the handlers run after this function has returned. The
  // record and its mutex are captured by reference, so the caller must declare them before the
  // server and keep them alive as long as it.
  return TestServer::Start([&seen, &mu, answer](httplib::Server& s) {
    auto handler = [&seen, &mu, answer](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test thread owns the vector, so the
        // append is locked. The block ends the lock before the answer is filled in.
        std::lock_guard lock(mu);
        seen.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                        req.get_header_value("Content-Length"),
                        req.get_header_value("Authorization"), req.body});
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.contentType);
    };
    // Patch and delete share the object's path, a create posts to the collection, and a status
    // patch has its own subpath. A write to some other path finds no route and is not recorded.
    s.Patch("/apis/example.com/v1/namespaces/ns1/widgets/w1", handler);
    s.Patch("/apis/example.com/v1/namespaces/ns1/widgets/w1/status", handler);
    s.Post("/apis/example.com/v1/namespaces/ns1/widgets", handler);
    s.Delete("/apis/example.com/v1/namespaces/ns1/widgets/w1", handler);
  });
}

// Same as the plain helper but with a bearer token, so that the write tests can expect "Bearer
// tok" in the recorded Authorization header.
std::unique_ptr<ApiClient> ClientWithToken(const std::string& host) {
  auto client = ApiClient::New({.Host = host, .BearerToken = "tok"});
  EXPECT_TRUE(client) << client.error().Text();
  return std::move(*client);
}

// Each write goes out as the server expects it (method, path, media type,
// length, credentials, body) and hands back the object the server answers.
TEST(ApiClientTest, WritesSendTheirBodyAndReturnTheAnswer) {
  // The stored object has resourceVersion "8" and a namespace, which no request body below
  // contains together. A result equal to it must therefore come from the answer and cannot be an
  // echo of what was sent.
  const std::string stored =
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"ns1","resourceVersion":"8"},"spec":{"size":4}})";
  // Yields a two-step patch: a test that metadata.resourceVersion is "7", then the replace of
  // /spec/size with 4. The case below expects these bytes to arrive unchanged as the request body.
  const std::string guarded =
      GuardedJsonPatch("7", nlohmann::json::array({{{"op", "replace"}, {"path", "/spec/size"}, {"value", 4}}}));
  // Holds a parsed value because Create takes JSON rather than text; the expected body is its
  // dump, so the client has to serialize it the same compact way.
  const nlohmann::json created = nlohmann::json::parse(
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1"},"spec":{"size":4}})");
  struct Case {
    std::string name;
    // Wrapping the call lets one loop drive Patch, PatchStatus and Create, whose arguments differ.
    // The lambdas refer to the locals above, which outlive the table.
    std::function<Result<nlohmann::json>(ApiClient&)> call;
    SeenWrite want;
  } cases[] = {
      {"json patch",
       [&](ApiClient& c) { return c.Patch(kWidgets, "ns1", "w1", PatchType::kJson, guarded); },
       {"PATCH", "/apis/example.com/v1/namespaces/ns1/widgets/w1", "application/json-patch+json",
        std::to_string(guarded.size()), "Bearer tok", guarded}},
      {"merge patch",
       [&](ApiClient& c) {
         // The expected length for this body is written out as 19, its count of characters, so the
         // header is checked against a value not computed from the string.
         return c.Patch(kWidgets, "ns1", "w1", PatchType::kMerge, R"({"spec":{"size":4}})");
       },
       {"PATCH", "/apis/example.com/v1/namespaces/ns1/widgets/w1", "application/merge-patch+json",
        "19", "Bearer tok", R"({"spec":{"size":4}})"}},
      {"status merge patch",
       [&](ApiClient& c) {
         // Differs from the plain merge patch only in the /status suffix of the path and in the
         // body, here 25 bytes long.
         return c.PatchStatus(kWidgets, "ns1", "w1", PatchType::kMerge, R"({"status":{"ready":true}})");
       },
       {"PATCH", "/apis/example.com/v1/namespaces/ns1/widgets/w1/status", "application/merge-patch+json",
        "25", "Bearer tok", R"({"status":{"ready":true}})"}},
      {"create",
       [&](ApiClient& c) { return c.Create(kWidgets, "ns1", created); },
       {"POST", "/apis/example.com/v1/namespaces/ns1/widgets", "application/json",
        std::to_string(created.dump().size()), "Bearer tok", created.dump()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SeenWrite> seen;
    std::mutex mu;
    auto server = WriteServer({200, kJson, stored}, seen, mu);
    auto client = ClientWithToken(server->URL());
    auto answer = c.call(*client);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, nlohmann::json::parse(stored));
    // The server is still running at this point, so the test takes the same lock as the handler
    // before it reads the record.
    std::lock_guard lock(mu);
    // Exactly one entry also rules out a repeated send, which would apply a write twice on a real
    // server.
    ASSERT_EQ(seen.size(), 1u);
    const SeenWrite& got = seen[0];
    // Tying the members into tuples compares them in one step without needing an equality operator
    // on the struct. Both lists must name the members in the same order.
    EXPECT_EQ(std::tie(got.method, got.path, got.contentType, got.contentLength, got.authorization, got.body),
              std::tie(c.want.method, c.want.path, c.want.contentType, c.want.contentLength,
                       c.want.authorization, c.want.body));
  }

  // Delete is tested apart from the table because its answer here is a Status rather than the
  // stored object. Only success, the method and the empty request body are checked.
  std::vector<SeenWrite> seen;
  std::mutex mu;
  auto server = WriteServer({200, kJson, R"({"kind":"Status","status":"Success"})"}, seen, mu);
  auto client = ClientWithToken(server->URL());
  auto deleted = client->Delete(kWidgets, "ns1", "w1");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].body, "");

  // An answer that is not an object fails the write; one not asked for is not sent.
  std::vector<SeenWrite> none;
  // The answer [1] is valid JSON with status 200, so parsing succeeds and it is the check for an
  // object that fails the call.
  auto odd = WriteServer({200, kJson, "[1]"}, none, mu);
  auto patched = ClientWithToken(odd->URL())->Patch(kWidgets, "ns1", "w1", PatchType::kMerge, "{}");
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().Text(), "decoding object: the answer is not a JSON object");
  // Here the argument itself is an array, so Create fails with its own text, which names the
  // resource, instead of the decoding error of the patch above.
  auto notObject = ClientWithToken(odd->URL())->Create(kWidgets, "ns1", nlohmann::json::array());
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().Text(), "creating widgets.example.com: the object is not a JSON object");
  // The one recorded write is the patch; Create turned the array down before sending a request.
  EXPECT_EQ(none.size(), 1u);
}

// A refused write carries the status as its code, so callers tell a
// conflict from a missing object, a denial or an invalid object without
// reading texts; the text is the server's message, or one naming the
// write when there is none. Wrapping keeps the code.
TEST(ApiClientTest, RefusedWritesCarryTheirStatus) {
  using Check = bool (*)(const Error&);
  // The matching field of a case indexes this array, so its order is fixed: 0 is a conflict (409),
  // 1 not found (404), 2 forbidden (403) and 3 invalid (422).
  const Check checks[] = {IsConflict, IsNotFound, IsForbidden, IsInvalid};
  struct Case {
    std::string name;
    Answer answer;
    int matching;  // index into checks; -1: none
    std::string patchText, deleteText;
  } cases[] = {
      {"conflict",
       {409, kJson, Status(409, "Conflict", R"(Operation cannot be fulfilled on widgets.example.com \"w1\": the object has been modified)")},
       0,
       R"(Operation cannot be fulfilled on widgets.example.com "w1": the object has been modified)",
       R"(Operation cannot be fulfilled on widgets.example.com "w1": the object has been modified)"},
      {"not found",
       {404, kJson, Status(404, "NotFound", R"(widgets.example.com \"w1\" not found)")},
       1, R"(widgets.example.com "w1" not found)", R"(widgets.example.com "w1" not found)"},
      {"forbidden",
       {403, kJson, Status(403, "Forbidden", R"(widgets.example.com \"w1\" is forbidden)")},
       2, R"(widgets.example.com "w1" is forbidden)", R"(widgets.example.com "w1" is forbidden)"},
      {"invalid: a failed resourceVersion test",
       {422, kJson, Status(422, "Invalid", "the server rejected our request due to an error in our request")},
       3, "the server rejected our request due to an error in our request",
       "the server rejected our request due to an error in our request"},
      {"conflict without a Status",
       {409, "text/plain", ""},
       0, "the server reported a conflict (patch widgets.example.com w1)",
       "the server reported a conflict (delete widgets.example.com w1)"},
      {"not found without a Status",
       {404, "text/plain", ""},
       1, "the server could not find the requested resource (patch widgets.example.com w1)",
       "the server could not find the requested resource (delete widgets.example.com w1)"},
      {"server error",
       {500, kJson, Status(500, "InternalError", "etcd lost")},
       -1, "etcd lost", "etcd lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SeenWrite> seen;
    std::mutex mu;
    auto server = WriteServer(c.answer, seen, mu);
    auto client = Client(server->URL());
    // A null list of operations leaves a patch holding only the resourceVersion test, enough here
    // since the server answers with the canned refusal whatever the body is.
    auto patched = client->Patch(kWidgets, "ns1", "w1", PatchType::kJson, GuardedJsonPatch("7", nullptr));
    ASSERT_FALSE(patched);
    auto deleted = client->Delete(kWidgets, "ns1", "w1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(patched.error().Text(), c.patchText);
    EXPECT_EQ(deleted.error().Text(), c.deleteText);
    // The third error wraps the first in a new message, so the loop shows that code and
    // classification survive wrapping as well as the direct return.
    for (const Error& err : {patched.error(), deleted.error(), Wrapf(patched.error(), "restoring %s", "w1")}) {
      EXPECT_EQ(err.Code(), c.answer.status);
      // Each check must agree with the index, so at most one may hold. For 422 only k = 3 is true;
      // for the 500 case matching is -1, which no k equals, so all four must be false.
      for (int k = 0; k < 4; ++k) EXPECT_EQ(checks[k](err), k == c.matching) << "check " << k;
    }
  }
  // Failures without an answer carry no code.
  auto unreachable = Client("http://127.0.0.1:" + std::to_string(testing::UnusedPort()));
  // Nothing listens on the port, so no HTTP status ever arrives and the code stays 0. A caller
  // testing for "not found" thus cannot mistake an unreachable server for a missing object.
  auto failed = unreachable->Patch(kWidgets, "ns1", "w1", PatchType::kMerge, "{}");
  ASSERT_FALSE(failed);
  // Transport errors begin with the method in title case and the quoted URL, whereas refusals by
  // the server use the lower-case "(patch ...)" suffix.
  EXPECT_THAT(failed.error().Text(), StartsWith("Patch \""));
  EXPECT_EQ(failed.error().Code(), 0);
  EXPECT_FALSE(IsNotFound(failed.error()));
}

// JSON Patch operations apply in order and a failed test fails the whole patch, so the version
// check has to come first. The output is compared as exact text, which also pins the compact form
// and the key order.
TEST(JsonPatchTest, GuardsWithTheResourceVersionFirst) {
  const std::string test = R"({"op":"test","path":"/metadata/resourceVersion","value":"42"})";
  const nlohmann::json add = {{"op", "add"}, {"path", "/metadata/labels/a"}, {"value", "b"}};
  const nlohmann::json remove = {{"op", "remove"}, {"path", "/spec/paused"}};
  EXPECT_EQ(GuardedJsonPatch("42", nlohmann::json::array({add, remove})),
            "[" + test + "," + add.dump() + "," + remove.dump() + "]");
  // A single operation given as an object is accepted like a list of one.
  EXPECT_EQ(GuardedJsonPatch("42", add), "[" + test + "," + add.dump() + "]");
  // Null and an empty array both mean no operations, leaving just the guard and no stray comma or
  // null element.
  EXPECT_EQ(GuardedJsonPatch("42", nullptr), "[" + test + "]");
  EXPECT_EQ(GuardedJsonPatch("42", nlohmann::json::array()), "[" + test + "]");
  // A value with quotes or invalid UTF-8 still makes valid JSON.
  const auto odd = nlohmann::json::parse(GuardedJsonPatch("4\"2", {{{"op", "add"}, {"path", "/x"}, {"value", "\xff"}}}));
  // The quote in the version survives the round trip, which it would not if the value were pasted
  // into the text without escaping.
  EXPECT_EQ(odd[0]["value"], "4\"2");
  // The lone byte 0xff is not valid UTF-8 and comes back as U+FFFD, encoded as the three bytes ef
  // bf bd. The JSON library's default dump throws on such input.
  EXPECT_EQ(odd[1]["value"], "\xef\xbf\xbd");
}

// A JSON pointer writes "~" as "~0" and "/" as "~1". Replacing "/" first would go wrong: "/" would
// become "~1" and then "~01", which reads back as the key "~1".
TEST(JsonPatchTest, EscapesKeysAsPointerTokens) {
  const struct {
    std::string key, want;
  } cases[] = {
      {"app", "app"},
      {"cluster.x-k8s.io/cluster-name", "cluster.x-k8s.io~1cluster-name"},
      {"a~b", "a~0b"},
      {"~1", "~01"},  // "~" first, so an escaped-looking key stays itself
      {"/~/", "~1~0~1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonPointerEscape(c.key), c.want) << c.key;
}

TEST(ApiClientTest, TransportFailuresNameTheRequest) {
  const int port = testing::UnusedPort();
  auto client = Client("http://127.0.0.1:" + std::to_string(port));
  ListOptions options;
  // The limit is set so that the expected text can show that the failing URL is reported with its
  // query string.
  options.Limit = 100;
  auto list = client->ListMetadata(kSecrets, "ns1", options);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Text(), StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) +
                                              "/api/v1/namespaces/ns1/secrets?limit=100\": "));
  // Leaving off the first letter lets the check match both "connect" and "Connect", whichever way
  // the cause is worded.
  EXPECT_THAT(list.error().Text(), HasSubstr("onnect"));
}

// Bodies that are cut off, malformed or nested too deeply fail cleanly.
TEST(ApiClientTest, UntrustedBodies) {
  // Brackets are balanced, so the text is well-formed JSON and only a limit on nesting can reject
  // it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto server = TestServer::Start([&](httplib::Server& s) {
    s.Get("/api/v1/secrets", [](const httplib::Request& req, httplib::Response& res) {
      // The label selector doubles as the switch for the kind of bad body, so a single list route
      // serves all cases in the table below.
      const std::string kind = req.get_param_value("labelSelector");
      if (kind == "cut") {
        // Promises 1000 bytes, sends 20, then drops the connection.
        res.set_content_provider(1000, kJson, [](size_t, size_t, httplib::DataSink& sink) {
          sink.write(R"({"kind":"List","item)", 20);
          return false;
        });
      } else if (kind == "truncated") {
        // Unlike the cut body, this one arrives in full with a matching length; it lacks the
        // closing "]}", so the decoder reports it and not the transport.
        res.set_content(R"({"kind":"List","items":[{"metadata":{"name":"a"}})", kJson);
      } else if (kind == "not-json") {
        // The status is the default 200, so the client takes the success path and has to fail
        // while decoding.
        res.set_content("<html>hello</html>", "text/html");
      } else if (kind == "wrong-type") {
        // A label value must be a string; the number lets the test check that the error gives the
        // full path to the bad value.
        res.set_content(R"({"items":[{"metadata":{"name":"a","labels":{"x":1}}}]})", kJson);
      } else if (kind == "items-object") {
        res.set_content(R"({"items":{}})", kJson);
      }
    });
    s.Get("/api/v1/namespaces/ns1/secrets/deep",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, kJson); });
    s.Get("/api/v1/namespaces/ns1/secrets/deeplist",
          [&](const httplib::Request&, httplib::Response& res) {
            // The deep value sits under labels, a field the metadata decoder reads, so this get
            // tests the same nesting on the metadata path.
            res.set_content(R"({"metadata":{"name":"x","labels":)" + deep + "}}", kJson);
          });
    s.Get("/api/v1/namespaces/ns1/secrets/fine",
          [](const httplib::Request&, httplib::Response& res) {
            std::string nested = "1";
            // Makes 400 arrays, which with the enclosing object come to 401 levels, below the
            // limit of 512. This shows that ordinary deep nesting still decodes.
            for (int i = 0; i < 400; ++i) nested = "[" + nested + "]";
            res.set_content(R"({"metadata":{"name":"fine"},"data":)" + nested + "}", kJson);
          });
  });
  auto client = Client(server->URL());
  // The expected error is a prefix, and it tells the stages apart: a dropped connection starts
  // with the request's URL, while a body that came through whole but is unusable starts with
  // "decoding list: ".
  struct Case {
    std::string selector, error;
  } cases[] = {
      {"cut", "Get \"" + server->URL() + "/api/v1/secrets?labelSelector=cut\": "},
      {"truncated", "decoding list: "},
      {"not-json", "decoding list: "},
      {"wrong-type", "decoding list: items[0].metadata.labels.x: expected a string"},
      {"items-object", "decoding list: items: expected an array"},
  };
  for (const auto& c : cases) {
    ListOptions options;
    options.LabelSelector = c.selector;
    auto list = client->ListMetadata(kSecrets, "", options);
    ASSERT_FALSE(list) << c.selector;
    EXPECT_THAT(list.error().Text(), StartsWith(c.error)) << c.selector;
  }
  auto whole = client->Get(kSecrets, "ns1", "deep");
  ASSERT_FALSE(whole);
  // Offsets count from zero: bytes 0 to 511 open 512 levels, and the bracket at byte 512 would
  // open level 513.
  EXPECT_EQ(whole.error().Text(), "decoding object: JSON nests deeper than 512 levels at byte 512");
  auto meta = client->GetMetadata(kSecrets, "ns1", "deeplist");
  ASSERT_FALSE(meta);
  EXPECT_THAT(meta.error().Text(), StartsWith("decoding object: "));
  auto fine = client->Get(kSecrets, "ns1", "fine");
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ((*fine)["metadata"]["name"], "fine");
}

// A list of 250 objects served in pages of at most `limit`.
void ServePages(httplib::Server& s, const std::string& path) {
  // The continue token is simply the index of the next object. With a limit of 100 the pages cover
  // 0-99, 100-199 and 200-249 and carry the tokens "100", "200" and "".
  s.Get(path, [](const httplib::Request& req, httplib::Response& res) {
    // std::stoi throws on an empty string, so a test using this helper has to set a limit.
    const int limit = std::stoi(req.get_param_value("limit"));
    const int start = req.has_param("continue") ? std::stoi(req.get_param_value("continue")) : 0;
    const int end = std::min(250, start + limit);
    std::string items;
    for (int i = start; i < end; ++i) {
      if (!items.empty()) items += ",";
      // Labels are written with "z" before "a", so a test can show that they come back sorted by
      // key. Annotations are included to show that they do not end up in the decoded metadata.
      items += R"({"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":{)"
               R"("name":"m)" +
               std::to_string(i) + R"(","namespace":"ns1","uid":"uid-)" + std::to_string(i) +
               R"(","labels":{"z":"last","a":"first"},"annotations":{"note":"n"},)"
               R"("ownerReferences":[{"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"Cluster",)"
               R"("name":"c1","uid":"owner-uid","controller":true,"blockOwnerDeletion":true}]}})";
    }
    // An empty token marks the last page and ends the caller's loop.
    const std::string next = end < 250 ? std::to_string(end) : "";
    res.set_content(R"({"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1",)"
                    R"("metadata":{"resourceVersion":"7","continue":")" +
                        next + R"("},"items":[)" + items + "]}",
                    kJson);
  });
}

// Follows the continue tokens through three pages and then checks the sent URLs, headers and
// connection count, all from the server's record.
TEST(ApiClientTest, ListsInPages) {
  auto server = TestServer::Start([](httplib::Server& s) {
    ServePages(s, "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns1/machines");
  });
  auto client = Client(server->URL());
  const GroupVersionResource machines{"cluster.x-k8s.io", "v1beta1", "machines"};
  ListOptions options;
  options.Limit = 100;
  options.LabelSelector = "cluster.x-k8s.io/cluster-name=c1,tier in (a b)";
  std::vector<std::size_t> sizes;
  std::vector<ObjectMeta> all;
  // The options are reused for each page with only Continue changed, so selector and limit go
  // along with every request. The body runs once before the test because the first token is empty
  // by design.
  do {
    auto page = client->ListMetadata(machines, "ns1", options);
    ASSERT_TRUE(page) << page.error().Text();
    sizes.push_back(page->Items.size());
    all.insert(all.end(), page->Items.begin(), page->Items.end());
    options.Continue = page->Continue;
  } while (!options.Continue.empty());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(all.size(), 250u);
  // The expected value starts with two empty strings although each served item names its
  // apiVersion and kind: the decoder leaves the type to the caller.
  const ObjectMeta want{"",
                        "",
                        "m249",
                        "ns1",
                        "uid-249",
                        {{"a", "first"}, {"z", "last"}},
                        {{"cluster.x-k8s.io/v1beta1", "Cluster", "c1", "owner-uid", true, true}}};
  EXPECT_EQ(all.back(), want);

  const auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 3u);
  // Parameters appear in alphabetical order, so continue comes first when present. A space is sent
  // as "+", while "/", "=", "," and the parentheses are percent-encoded.
  const std::string query =
      "labelSelector=cluster.x-k8s.io%2Fcluster-name%3Dc1%2Ctier+in+%28a+b%29&limit=100";
  // The first request has no continue parameter at all, rather than an empty one.
  EXPECT_EQ(seen[0].target, "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns1/machines?" + query);
  EXPECT_EQ(seen[1].target,
            "/apis/cluster.x-k8s.io/v1beta1/namespaces/ns1/machines?continue=100&" + query);
  // Metadata-only lists are preferred, with plain JSON as the fallback for servers that cannot
  // produce them.
  EXPECT_EQ(seen[0].Header("Accept"),
            "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), UserAgent());
  EXPECT_THAT(UserAgent(), StartsWith("cluster-backup-plugin/"));
  EXPECT_THAT(seen[0].Header("Accept-Encoding"), HasSubstr("gzip"));
  // Every request of one client travels over one connection.
  EXPECT_EQ(server->Connections(), 1u);
  EXPECT_EQ(client->RequestCount(), 3);
}

TEST(ApiClientTest, OneConnectionPerClient) {
  auto server = TestServer::Start([](httplib::Server& s) {
    ServePages(s, "/api/v1/secrets");
    s.Get("/api/v1/namespaces/ns1/secrets/s1",
          [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  });
  auto first = Client(server->URL());
  ListOptions options;
  options.Limit = 10;
  // Twenty rounds of a list and a failing get make 40 requests; the second client's list brings
  // the total to the 41 checked at the end.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(first->ListMetadata(kSecrets, "", options));
    EXPECT_FALSE(first->GetMetadata(kSecrets, "ns1", "s1"));  // error answers keep the connection
  }
  EXPECT_EQ(server->Connections(), 1u);
  auto second = Client(server->URL());
  ASSERT_TRUE(second->ListMetadata(kSecrets, "", options));
  // A second client to the same address opens its own connection, so connections are not shared
  // between clients.
  EXPECT_EQ(server->Connections(), 2u);
  EXPECT_EQ(server->Requests().size(), 41u);
}

TEST(ApiClientTest, PlainListsGetsAndConfigMaps) {
  auto server = TestServer::Start([](httplib::Server& s) {
    s.Get("/apis/example.com/v1/widgets", [](const httplib::Request&, httplib::Response& res) {
      // A whole-object list, as a server without metadata-only answers sends it.
      res.set_content(R"({"kind":"WidgetList","apiVersion":"example.com/v1","metadata":{},
        "items":[{"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1",
        "uid":"u1","labels":null,"ownerReferences":null},"spec":{"size":3}}]})",
                      kJson);
    });
    s.Get("/apis/example.com/v1/namespaces/ns1/widgets/w1",
          [](const httplib::Request& req, httplib::Response& res) {
            // Get asks for exactly application/json, while GetMetadata sends a longer Accept
            // value. Only the metadata answer holds a uid, which is how the test below sees which
            // branch ran.
            if (req.get_header_value("Accept") == kJson) {
              res.set_content(R"({"apiVersion":"example.com/v1","kind":"Widget",
          "metadata":{"name":"w1","namespace":"ns1"},"spec":{"size":3,"big":12345678901234}})",
                              kJson);
            } else {
              res.set_content(R"({"apiVersion":"meta.k8s.io/v1","kind":"PartialObjectMetadata",
          "metadata":{"name":"w1","namespace":"ns1","uid":"u1","annotations":{"a":"b"}}})",
                              kJson);
            }
          });
    s.Get("/api/v1/namespaces/backups/configmaps",
          [](const httplib::Request& req, httplib::Response& res) {
            // The selector must arrive as given, and no limit may be sent, so the ConfigMaps are
            // fetched in one unpaged list.
            EXPECT_EQ(req.get_param_value("labelSelector"), "quarrow.io/plugin-config");
            EXPECT_FALSE(req.has_param("limit"));
            res.set_content(R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":[
        {"metadata":{"name":"z"},"data":{"backup-approach":"backup-everything","b":"2"}},
        {"metadata":{"name":"a"}},
        {"metadata":{"name":"m"},"data":{},"binaryData":{"x":"AAE="}}]})",
                            kJson);
          });
  });
  auto client = Client(server->URL());
  auto list = client->ListMetadata(kWidgets, "", {});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Items.size(), 1u);
  // The item's labels and ownerReferences are null, which the decoder has to treat as absent; a
  // number in a label, by contrast, is an error.
  EXPECT_EQ(list->Items[0].Name, "w1");
  EXPECT_EQ(list->Items[0].UID, "u1");
  EXPECT_EQ(list->Items[0].APIVersion, "");  // the caller sets the type
  EXPECT_EQ(list->Continue, "");

  auto meta = client->GetMetadata(kWidgets, "ns1", "w1");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->UID, "u1");

  auto whole = client->Get(kWidgets, "ns1", "w1");
  ASSERT_TRUE(whole) << whole.error().Text();
  // The value does not fit into 32 bits, and the next check makes sure it was kept as an integer
  // and not turned into a floating-point number.
  EXPECT_EQ((*whole)["spec"]["big"].get<long long>(), 12345678901234LL);
  EXPECT_TRUE((*whole)["spec"]["big"].is_number_integer());

  auto data = client->ListConfigMapData("backups", "quarrow.io/plugin-config");
  ASSERT_TRUE(data) << data.error().Text();
  // The maps keep the server's order z, a, m, while the keys inside each are sorted, so "b"
  // precedes "backup-approach". Missing data and empty data both give an empty entry, so positions
  // still match, and binaryData is ignored.
  EXPECT_EQ(*data, (std::vector<StringPairs>{
                       {{"b", "2"}, {"backup-approach", "backup-everything"}}, {}, {}}));
}

// Namespace, name and resource become path segments, so a slash, a percent sign or ".." in one
// could point the request at another object. An empty group is allowed as the core group, but an
// empty version is not.
TEST(ApiClientTest, RequestPathsAreChecked) {
  auto server = TestServer::Start([](httplib::Server&) {});
  auto client = Client(server->URL());
  struct Case {
    GroupVersionResource gvr;
    std::string ns, name, error;
  } cases[] = {
      {kSecrets, "ns1", "../x", "invalid resource name \"../x\": [may not contain '/']"},
      {kSecrets, "ns1", "..", "invalid resource name \"..\": [may not be '..']"},
      {kSecrets, "ns1", "a%2F", "invalid resource name \"a%2F\": [may not contain '%']"},
      {kSecrets, "a/b", "x", "invalid namespace \"a/b\": [may not contain '/']"},
      {kSecrets, "ns1", "", "resource name may not be empty"},
      {{"g/x", "v1", "r"},
       "",
       "x",
       "invalid resource \"g/x/v1, Resource=r\": [may not contain '/']"},
      {{"", "", "secrets"},
       "",
       "x",
       "invalid resource \"/, Resource=secrets\": the version is empty"},
  };
  for (const auto& c : cases) {
    auto get = client->GetMetadata(c.gvr, c.ns, c.name);
    ASSERT_FALSE(get) << c.name;
    EXPECT_EQ(get.error().Text(), c.error);
  }
  // Both ends are checked: the client counted no request and the server received none, so the
  // refusal happens before sending.
  EXPECT_EQ(client->RequestCount(), 0);
  EXPECT_TRUE(server->Requests().empty());
}

TEST(ApiClientTest, ServerUrlForms) {
  auto server = TestServer::Start([](httplib::Server& s) {
    s.Get("/prefix/api/v1/namespaces/ns1/secrets/s1",
          [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"metadata":{"name":"s1"}})", kJson);
          });
  });
  // A path prefix on the server URL is kept in front of every request path.
  auto client = Client(server->URL() + "/prefix/");
  auto meta = client->GetMetadata(kSecrets, "ns1", "s1");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->Name, "s1");

  // These hosts are refused when the client is created, before any request could be made.
  struct Case {
    std::string host, error;
  } cases[] = {
      {"", "host must be a URL or a host:port pair"},
      {"ftp://h", "invalid server URL \"ftp://h\": unsupported scheme \"ftp\""},
      {"https://h/?q=1",
       "invalid server URL \"https://h/?q=1\": a query or fragment is not allowed"},
  };
  for (const auto& c : cases) {
    ClientConfig cfg;
    cfg.Host = c.host;
    auto bad = ApiClient::New(cfg);
    ASSERT_FALSE(bad) << c.host;
    EXPECT_EQ(bad.error().Text(), c.error);
  }
  // A bare host:port is reached over TLS.
  ClientConfig cfg;
  cfg.Host = "127.0.0.1:" + std::to_string(server->Port());
  auto tls = ApiClient::New(cfg);
  // Creation succeeds because the address is well-formed; the failure comes with the first
  // request, when a TLS handshake meets a server that speaks plain HTTP. The https scheme in the
  // error text shows which protocol was chosen.
  ASSERT_TRUE(tls);
  auto failed = (*tls)->GetMetadata(kSecrets, "ns1", "s1");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(),
              StartsWith("Get \"https://127.0.0.1:" + std::to_string(server->Port()) + "/"));
}

TEST(ApiClientTest, StaticCredentials) {
  testing::TempDir dir;
  auto server = TestServer::Start([](httplib::Server& s) {
    s.Get("/api/v1/configmaps", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"items":[]})", kJson);
    });
  });
  ClientConfig cfg;
  cfg.Host = server->URL();
  cfg.BearerToken = "static-token";
  // A new client is built for each step and lives only until the end of the statement, so no
  // credentials carry over from the previous step.
  ASSERT_TRUE((*ApiClient::New(cfg))->ListConfigMapData("", ""));
  EXPECT_EQ(server->Requests().back().Header("Authorization"), "Bearer static-token");

  // A token file is read by each new client; the loaded token is the fallback.
  cfg.BearerTokenFile = dir.Write("token", "rotated-1\n");
  // The config still holds "static-token", so this shows that the file takes precedence. The
  // newline at the end of the file is stripped, as it could not be sent in a header.
  ASSERT_TRUE((*ApiClient::New(cfg))->ListConfigMapData("", ""));
  EXPECT_EQ(server->Requests().back().Header("Authorization"), "Bearer rotated-1");
  // Rewrites the same path with the config untouched, so the new value can only come from reading
  // the file again.
  dir.Write("token", "rotated-2");
  ASSERT_TRUE((*ApiClient::New(cfg))->ListConfigMapData("", ""));
  EXPECT_EQ(server->Requests().back().Header("Authorization"), "Bearer rotated-2");

  // A token with a line break cannot add headers to the request.
  const std::size_t before = server->Requests().size();
  // The file has to be dropped here, or its token would win and the one with the line break would
  // never be used.
  cfg.BearerTokenFile.clear();
  cfg.BearerToken = "secret\r\nX-Injected: 1";
  auto injected = (*ApiClient::New(cfg))->ListConfigMapData("", "");
  ASSERT_FALSE(injected);
  // The error names the header but leaves out its value, so the token does not leak into messages
  // or logs.
  EXPECT_EQ(injected.error().Text(), "Get \"" + server->URL() +
                                         "/api/v1/configmaps\": invalid header field value for "
                                         "\"Authorization\"");
  // The count has not moved, so the request was refused on the client's side and not by the
  // server.
  EXPECT_EQ(server->Requests().size(), before);

  // Starting from an empty config removes the bearer token, leaving the username and password as
  // the only credentials.
  cfg = ClientConfig{};
  cfg.Host = server->URL();
  cfg.Username = "admin";
  cfg.Password = "pw";
  ASSERT_TRUE((*ApiClient::New(cfg))->ListConfigMapData("", ""));
  // Basic authentication sends the username and password joined by a colon and encoded in base64,
  // here for "admin:pw".
  EXPECT_EQ(server->Requests().back().Header("Authorization"), "Basic YWRtaW46cHc=");
}

}  // namespace
}  // namespace cbp::kube
