// Where the gRPC server's connections come from: something that yields
// connected byte streams one by one. Today that is the Unix socket's
// listener; a stream multiplexer on one socket connection can yield its
// streams through the same interface.
#pragma once

#include <optional>

#include "util/error.h"
#include "util/unique_fd.h"

namespace cbp {

class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  // Waits for the next connected stream and returns it (owned by the
  // caller); nullopt once Close was called; an error when the source failed
  // and can yield no more streams.
  virtual Result<std::optional<UniqueFd>> Accept() = 0;
  // Wakes a waiting Accept and makes every later Accept return nullopt.
  // Releases what the source holds. Safe from any thread, idempotent.
  virtual void Close() = 0;
};

}  // namespace cbp
