// A fake Kubernetes API server for tests: it serves objects over HTTP or
// HTTPS on 127.0.0.1, with the discovery documents, paged and
// label-filtered lists, whole-object and metadata-only answers, gets,
// writes (create, update, merge and JSON patches, delete) and the Status
// errors that clients (ours and kubectl) rely on. Faults (error statuses,
// latency, broken connections) can be injected per request path and
// method. An optional garbage collector deletes objects whose owners are
// all gone, as a cluster's controllers would.
//
// Requests share a reader/writer lock around the object store: reads run
// concurrently, each write runs alone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_apiserver/gzip.h"
#include "util/error.h"

namespace cbp::fake {

// One row of the resource table: a resource served under one group, in one
// or more versions.
struct ResourceType {
  std::string group{};                  // "" for the core group
  std::vector<std::string> versions{};  // served versions, in order
  std::string preferredVersion{};       // one of versions; empty means versions[0]
  std::string kind{}, plural{};         // e.g. "Cluster", "clusters"
  bool namespaced = true;
  std::vector<std::string> verbs = {"create", "delete", "deletecollection", "get",
                                    "list",   "patch",  "update",           "watch"};
  std::vector<std::string> subresources{};  // e.g. {"status"}: listed as "clusters/status"
  std::vector<std::string> shortNames{};    // published in discovery, e.g. {"cm"}
  std::vector<std::string> categories{};    // published in discovery, e.g. {"all"}
};

// How a fault breaks the connection instead of letting the answer through
// whole; the answer it cuts short is the one the request would get (with
// `status`, if set).
enum class Disconnect {
  kNone,
  kReset,           // TCP reset (SO_LINGER 0) before any byte of the answer
  kResetInHeaders,  // the status line and part of the headers, then a TCP reset
  kTruncateBody,    // Content-Length announces the whole body; the connection closes halfway through it
  kTruncateChunked, // chunked encoding; the connection closes halfway through, before the last chunk
  kHugeLength,      // a Content-Length of a petabyte, one byte of it, then a reset
  kGzipBomb,        // a small gzip body that inflates to 200 MiB, then a reset
};

// A fault injected for one request path (the path without its query).
struct Fault {
  int status = 0;         // 0: none; else answer with this HTTP status and a Status body
  int latencyMs = 0;      // sleep this long before answering
  int afterRequests = 0;  // the first n requests of the path after the fault is set pass untouched
  std::string message{};  // Status message; empty means a plausible one for the status
  Disconnect disconnect = Disconnect::kNone;
  // Lists answer their first page whatever continue token the request
  // brings: the same token comes back forever.
  bool repeatFirstPage = false;
  // Lists answer 410 Gone, as a real server does once etcd has compacted
  // past the revision of a continue token, to every request that brings a
  // continue token; a request without one passes untouched and counts
  // towards neither afterRequests nor times.
  bool expireContinue = false;
  int times = 0;              // the fault hits this many requests (after afterRequests); 0: all
  int retryAfterSeconds = -1; // with `status`: a Retry-After header of this many seconds
  // "" hits requests of every method; else only this one ("PATCH", "GET",
  // ...), so that reads pass while writes fail. Only requests of the
  // method count towards afterRequests and times.
  std::string method{};
};

// The config file's names of the Disconnect values: "", "reset",
// "reset-in-headers", "truncate-body", "truncate-chunked".
std::string_view DisconnectName(Disconnect d);
Result<Disconnect> ParseDisconnect(std::string_view name);

// Everything Start needs.
struct ServerOptions {
  std::vector<ResourceType> resources;
  std::vector<std::string> objectFiles;  // YAML (multi-document) or JSON files, or directories of them
  // Objects made in memory, loaded after objectFiles: JSON texts, each one
  // object or a `kind: List` of them (large generated namespaces need no
  // files and no YAML reading).
  std::vector<std::string> objectDocuments;
  std::map<std::string, Fault> faults;   // key: request path
  bool tls = false;                      // HTTPS with a CA generated at start
  std::string bearerToken;               // non-empty: every request must carry it or a client cert
  bool requireClientCert = false;        // TLS only: the handshake demands a cert signed by the CA
  int port = 0;                          // 0: any free port on 127.0.0.1
  // Bodies at least this large go out gzip-compressed to clients that
  // accept gzip; smaller ones go out as they are.
  std::size_t gzipMinBytes = kGzipMinBytes;
  // Deletes, after `garbageCollectorGrace`, every object all of whose owner
  // references name uids no object has, and every ClusterResourceSetBinding
  // whose Cluster (spec.clusterName, else the binding's name, in its
  // namespace) does not exist. Off by default: fixtures stay as loaded.
  bool garbageCollector = false;
  std::chrono::milliseconds garbageCollectorGrace{300};
  std::chrono::milliseconds garbageCollectorInterval{50};  // time between sweeps
};

// An object the garbage collector deleted.
struct CollectedObject {
  std::string group, resource;  // resource: the plural, e.g. "clusterresourcesetbindings"
  std::string ns, name;
  std::string reason;  // why, e.g. "every owner is gone"
};

// One request as the server received it, enough to send it again.
struct RecordedRequest {
  std::string method;
  std::string target;          // path and query exactly as sent
  std::string accept;          // the Accept header
  std::string acceptEncoding;  // the Accept-Encoding header
  int status = 0;              // the answer's HTTP status
};

// What the TLS listener has done since the server started.
struct TlsCounters {
  long connections = 0;  // accepted connections whose handshake began
  long handshakes = 0;   // handshakes completed
  long resumed = 0;      // of those, the ones that resumed an earlier session
  TlsCounters operator-(const TlsCounters& o) const {
    return {connections - o.connections, handshakes - o.handshakes, resumed - o.resumed};
  }
};

// A client certificate signed by the server's CA, PEM encoded.
struct ClientCertificate {
  std::string certPem, keyPem;
};

class FakeApiServer {
 public:
  // Validates the options, loads every object and starts serving; the
  // server accepts connections when this returns. Ignores SIGPIPE if it has
  // its default action, so a client hanging up cannot kill the process.
  static Result<std::unique_ptr<FakeApiServer>> Start(ServerOptions options);

  // Reads a YAML config file (resources, objects, faults); object paths are
  // relative to the config file's directory and directories are expanded.
  static Result<ServerOptions> LoadConfig(const std::string& path);

  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;

  // The port the server listens on.
  int Port() const;

  // The CA certificate (PEM) that signs the server and client certificates;
  // empty without TLS.
  const std::string& CaPem() const;

  // A new client certificate for `commonName`, signed by the CA; fails
  // without TLS.
  Result<ClientCertificate> IssueClientCertificate(const std::string& commonName) const;

  // Writes a kubeconfig (mode 0600, replaced atomically) that reaches this
  // server: its URL, the CA data, the bearer token if one is set and a client
  // certificate when TLS is on and a token alone cannot authenticate.
  Status WriteKubeconfig(const std::string& path,
                         const std::string& currentNamespace = "default") const;

  // Requests seen for `path` (without query), whatever their answer.
  long RequestCount(const std::string& path) const;

  // Requests of `method` ("GET", "PATCH", ...) seen for `path`.
  long RequestCount(const std::string& method, const std::string& path) const;

  // Requests of `method` seen for all paths.
  long MethodRequestCount(const std::string& method) const;

  // Requests seen for all paths.
  long TotalRequests() const;

  // The TLS listener's counters; zeros without TLS.
  TlsCounters TlsCounts() const;

  // Sets every request counter back to zero.
  void ResetCounters();

  // Starts recording every request, dropping what was recorded before
  // (true), or stops recording and keeps the record (false).
  void RecordRequests(bool on);

  // The requests recorded, in the order they were answered.
  std::vector<RecordedRequest> RecordedRequests() const;

  // Replaces the fault for `path` for later requests; a Fault with neither
  // status, latency nor disconnect removes it. The afterRequests budget
  // starts now.
  void SetFault(const std::string& path, Fault fault);

  // Stops serving the resource `plural` of `group` ("" for the core group)
  // in all its versions, as deleting its definition does: its objects go,
  // discovery no longer names it (nor a version or group left without
  // resources), and every request for it, read or write, answers 404 "the
  // server could not find the requested resource". Requests in flight
  // finish first. Fails when no such resource is served.
  Status RemoveResource(const std::string& group, const std::string& plural);

  // Replaces the bearer token that later requests must carry (a rotated or
  // revoked token); empty: no token is asked for. Client certificates still
  // authenticate.
  void SetBearerToken(const std::string& token);

  // The objects the garbage collector deleted, in the order it did.
  std::vector<CollectedObject> CollectedObjects() const;

  // Stops serving and waits for the listener to end; injected latencies
  // still running end at once. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit FakeApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cbp::fake
