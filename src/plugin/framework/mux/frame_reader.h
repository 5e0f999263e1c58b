// Buffered reading of frames from the non-blocking connection socket:
// headers and small payloads come out of one bulk read, large payloads are
// read straight into their destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/error.h"

namespace cbp::mux {

class FrameReader {
 public:
  // Reads from `fd` (not owned, non-blocking); gives up when `wakeFd`
  // becomes readable.
  FrameReader(int fd, int wakeFd);

  // Fills `dst` with exactly `n` bytes. Fails with "connection closed by
  // remote end" at end of data, with the system error of a failed read, or
  // with "session closed" once `wakeFd` is readable.
  Status ReadFull(uint8_t* dst, std::size_t n);

  // Whether the last failure was the remote end closing the connection.
  bool AtEnd() const { return atEnd_; }

 private:
  // One read into the buffer, waiting for data when there is none.
  Status Fill();
  // One read into `dst`, waiting for data; returns the bytes read.
  Result<std::size_t> ReadSome(uint8_t* dst, std::size_t n);

  static constexpr std::size_t kBufferSize = 65536;
  int fd_;
  int wakeFd_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
};

}  // namespace cbp::mux
