// Test helper: points a file descriptor at a temporary file for the life
// of the object and reads back what was written to it.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace cbp::testing {

class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(std::tmpfile()) {
    ::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() {
    ::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Everything written to the descriptor so far.
  std::string Read() const {
    ::fflush(nullptr);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
  FILE* file_;
  int saved_ = -1;
};

}  // namespace cbp::testing
