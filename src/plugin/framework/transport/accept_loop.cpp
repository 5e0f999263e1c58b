/*
 * Moves connections from the source to the handler one at a time, so a slow Handle delays the next
 * Accept.
 */
#include "plugin/framework/transport/accept_loop.h"

namespace cbp {

void AcceptLoop::Start() {
  thread_ = std::thread([this] {
    while (true) {
      Result<std::optional<UniqueFd>> conn = source_.Accept();
      if (!conn) {
        onFailure_(conn.error());
        return;
      }
      if (!conn->has_value()) return;  // closed
      handler_.Handle(std::move(**conn));
    }
  });
}

}  // namespace cbp
