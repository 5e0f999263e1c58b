// The floor of a collection: the very requests the plugin made, sent again
// by a bare HTTP client over one keep-alive connection with the same Accept
// and Accept-Encoding headers. Each answer body is read as the plugin reads
// it, a gzip body inflated, and then thrown away: no JSON is decoded.
#pragma once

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
};

class Replayer {
 public:
  // `baseUrl` is "http://127.0.0.1:PORT"; only GET requests are replayed.
  Replayer(std::string baseUrl, const std::vector<fake::RecordedRequest>& requests);
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // One pass over every request on a new connection, in the calling
  // thread; fails when an answer's status differs from the recorded one.
  Result<ReplayTotals> Run();

  // The objects in all list answers (fetched again uncompressed and parsed):
  // how many objects the plugin listed.
  Result<long long> CountListedObjects();

 private:
  struct Prepared;
  std::string base_;
  std::vector<std::unique_ptr<Prepared>> requests_;
};

}  // namespace cbp::bench
