/*
 * Carries requests from the tests to the fake server over real connections and returns each answer
 * as a Reply. Request handles HTTPS, tokens and raw bodies, while Send takes a free choice of
 * method and body. Both build a new client per call and leave the Reply at its defaults when no
 * response arrives. PEM texts pass through TempDir because the client is given file paths.
 */
#include "fake_apiserver/tests/test_client.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace cbp::fake::testing {

Reply Request(const FakeApiServer& server, const std::string& target,
              const httplib::Headers& headers, const ClientOptions& options,
              const std::string& method) {
  // Declared before the client, so it is destroyed after it and the PEM files outlast the client.
  TempDir files;
  std::unique_ptr<httplib::Client> cli;
  if (server.URL().rfind("https://", 0) == 0) {
    const std::string ca = files.Write("ca.pem", options.caPem);
    if (!options.certPem.empty()) {
      const std::string cert = files.Write("client.pem", options.certPem);
      const std::string key = files.Write("client-key.pem", options.keyPem);
      cli = std::make_unique<httplib::Client>(server.URL(), cert, key);
    } else {
      cli = std::make_unique<httplib::Client>(server.URL());
    }
    cli->set_ca_cert_path(ca);
    cli->enable_server_certificate_verification(true);
  } else {
    cli = std::make_unique<httplib::Client>(server.URL());
  }
  cli->set_decompress(!options.rawBody);
  cli->set_read_timeout(10);
  if (!options.token.empty()) cli->set_bearer_token_auth(options.token);

  httplib::Result res = method == "GET" ? cli->Get(target, headers)
                        : method == "POST"
                            ? cli->Post(target, headers, "{}", "application/json")
                            : cli->Delete(target, headers);
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  return r;
}

Reply Send(const FakeApiServer& server, const std::string& method, const std::string& target,
           const std::string& body, const std::string& contentType) {
  httplib::Client cli(server.URL());
  cli.set_read_timeout(10);
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.body = body;
  if (!body.empty()) req.set_header("Content-Type", contentType);
  httplib::Result res = cli.send(req);
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  return r;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  // Truncated or empty input ends in Z_BUF_ERROR once inflate can make no progress, so it yields
  // "" and not partial text.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return "";
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("fake-apiserver-test-" + std::to_string(rd()));
    // False means the name is taken, so the loop draws another number.
    if (std::filesystem::create_directory(p)) {
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the caller gets the path.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace cbp::fake::testing
