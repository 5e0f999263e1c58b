#include "test_host/kube_rest.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace cbp::testhost {
namespace {

constexpr int kTimeoutSeconds = 30;

// A kept connection idle this long is closed before the next request, which
// opens a new one. Servers close idle connections (kube-apiserver after
// 90 s, the fake one after 10 s) and the client does not notice: a request
// written into such a connection gets no answer.
constexpr auto kReopenAfterIdle = std::chrono::seconds(5);

}  // namespace

KubeRest::KubeRest(ServerAddress address)
    : address_(std::move(address)), client_(std::make_unique<httplib::Client>(address_.url)) {
  client_->set_read_timeout(kTimeoutSeconds);
  client_->set_connection_timeout(kTimeoutSeconds);
  client_->set_keep_alive(true);
  // A request written in two parts (headers, then body) would otherwise
  // wait for the server's delayed acknowledgement, some 40 ms, on a kept
  // connection.
  client_->set_tcp_nodelay(true);
  if (!address_.caPem.empty()) {
    // The client takes the store over.
    X509_STORE* store = X509_STORE_new();
    BIO* pem = BIO_new_mem_buf(address_.caPem.data(), static_cast<int>(address_.caPem.size()));
    while (X509* cert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(pem);
    client_->set_ca_cert_store(store);
    client_->enable_server_certificate_verification(true);
  }
  if (!address_.bearerToken.empty()) client_->set_bearer_token_auth(address_.bearerToken);
}

KubeRest::~KubeRest() = default;

Result<RestReply> KubeRest::send(const std::string& method, const std::string& path,
                                 const std::string& body, const std::string& contentType) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.set_header("Accept", "application/json");
  if (!body.empty()) {
    request.body = body;
    request.set_header("Content-Type", contentType);
  }
  httplib::Result answer = [&] {
    std::lock_guard lock(mutex_);
    if (lastAnswer_ && std::chrono::steady_clock::now() - *lastAnswer_ > kReopenAfterIdle) client_->stop();
    httplib::Result result = client_->send(request);
    // A kept connection that the server closed sooner (its idle limit is
    // shorter, or it restarted) fails as a write or a read that finds it
    // shut; the client has closed it by then, so the request goes once
    // more on a new one.
    if (!result && (result.error() == httplib::Error::Write || result.error() == httplib::Error::Read)) {
      result = client_->send(request);
    }
    lastAnswer_ = std::chrono::steady_clock::now();
    return result;
  }();
  if (!answer) {
    return Fail(Errorf("%s %s%s: %s", method, address_.url, path, httplib::to_string(answer.error())));
  }
  RestReply reply;
  reply.status = answer->status;
  reply.body = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

Result<RestReply> KubeRest::Get(const std::string& path) { return send("GET", path, ""); }

Result<RestReply> KubeRest::Post(const std::string& path, const nlohmann::json& object) {
  return send("POST", path, object.dump());
}

Result<RestReply> KubeRest::MergePatch(const std::string& path, const nlohmann::json& patch) {
  return send("PATCH", path, patch.dump(), "application/merge-patch+json");
}

Result<RestReply> KubeRest::Delete(const std::string& path) { return send("DELETE", path, ""); }

Result<std::vector<std::string>> KubeRest::ServedVersions(const std::string& group) {
  if (group.empty()) return std::vector<std::string>{"v1"};
  auto reply = Get("/apis/" + group);
  if (!reply) return Fail(reply.error());
  const nlohmann::json& doc = reply->body;
  if (reply->status != 200 || !doc.is_object() || !doc.contains("preferredVersion") ||
      !doc["preferredVersion"].value("version", nlohmann::json()).is_string()) {
    return Fail(Errorf("discovery of group %q answered %d", group, reply->status));
  }
  std::vector<std::string> versions{doc["preferredVersion"]["version"].get<std::string>()};
  for (const nlohmann::json& entry : doc.value("versions", nlohmann::json::array())) {
    const nlohmann::json version = entry.value("version", nlohmann::json());
    if (version.is_string() && version.get<std::string>() != versions.front()) versions.push_back(version);
  }
  return versions;
}

std::string ResourcePath(const std::string& group, const std::string& version,
                         const std::string& ns, const std::string& resource,
                         const std::string& name) {
  std::string path = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  if (!ns.empty()) path += "/namespaces/" + ns;
  path += "/" + resource;
  if (!name.empty()) path += "/" + name;
  return path;
}

}  // namespace cbp::testhost
