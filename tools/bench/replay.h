// The floor of a collection: the very requests the plugin made, sent again
// by a bare HTTP client over one keep-alive connection with the same Accept
// and Accept-Encoding headers. Each answer body is read as the plugin reads
// it, a gzip body inflated, and then thrown away: no JSON is decoded.
//
// Over HTTPS the client is a small one of our own on OpenSSL: one
// connection, one full handshake, blocking reads through a large read-ahead
// buffer, the bearer token on every request, gzip bodies inflated by the
// plugin's own inflater. That is what a bare careful client pays.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_apiserver/fake_apiserver.h"
#include "util/error.h"

namespace cbp::bench {

struct ReplayTotals {
  double wallMs = 0;
  // CPU time (user + system) of the thread that ran the pass: the client's
  // own work, none of the in-process server's.
  double cpuMs = 0;
  long long bodyBytes = 0;      // as the plugin holds them: inflated
  long long wireBodyBytes = 0;  // as received (compressed where the server compressed)
  int compressedBodies = 0;     // answers that came gzip-compressed
  int requests = 0;
  long connections = 0;  // connections the client opened
  long minorFaults = 0;  // of the thread that ran the pass
};

// What the client needs to speak HTTPS to the server.
struct ReplayTls {
  std::string caPem;        // the authority the server's certificate chains to
  std::string bearerToken;  // sent on every request; empty: none
};

class Replayer {
 public:
  // `baseUrl` is "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" with
  // `tls`; only GET requests are replayed.
  Replayer(std::string baseUrl, const std::vector<fake::RecordedRequest>& requests,
           ReplayTls tls = {});
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // One pass over every request on a new connection, in the calling
  // thread; fails when an answer's status differs from the recorded one.
  Result<ReplayTotals> Run();

  // One pass as Run's, in a child process forked for it, so that a tool
  // that follows a process (a system call counter) sees the pass alone: the
  // child waits until `ready` (called with its process id) returns, runs
  // the pass, and stays until `done` returns. The child's work between the
  // two is the pass and the two pipe calls that start and end it.
  Result<ReplayTotals> RunInChild(const std::function<Status(pid_t)>& ready,
                                  const std::function<Status()>& done);

  // The objects in all list answers (fetched again uncompressed and parsed):
  // how many objects the plugin listed.
  Result<long long> CountListedObjects();

 private:
  struct Prepared;
  struct TlsClient;
  Result<ReplayTotals> RunTls();
  std::string base_;
  std::unique_ptr<TlsClient> tls_;  // set for an https base URL
  std::vector<std::unique_ptr<Prepared>> requests_;
};

// The resources the plugin listed whole (no label selector) in `ns` or
// across the cluster, as kubectl names them: "plural" for the core group,
// "plural.version.group" otherwise, in the order the plugin listed them.
std::vector<std::string> ListedResources(const std::vector<fake::RecordedRequest>& log,
                                         const std::string& ns);

}  // namespace cbp::bench
