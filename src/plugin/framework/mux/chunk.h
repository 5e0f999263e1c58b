// A heap block of stream bytes with a read position: the unit in which
// payloads move between the connection, the queues and a stream's pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cbp::mux {

struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  std::size_t size = 0;    // bytes held
  std::size_t offset = 0;  // bytes already passed on

  // A chunk of `n` uninitialised bytes (filled by the caller).
  static Chunk Allocate(std::size_t n) {
    Chunk c;
    if (n > 0) c.data = std::make_unique_for_overwrite<uint8_t[]>(n);
    c.size = n;
    return c;
  }
  // Bytes not yet passed on.
  std::size_t Remaining() const { return size - offset; }
  // The first byte not yet passed on.
  uint8_t* Begin() const { return data.get() + offset; }
};

}  // namespace cbp::mux
