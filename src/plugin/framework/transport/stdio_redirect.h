// Points the program's standard output and standard error streams (the C
// streams stdout and stderr, and std::cout, std::cerr and std::clog) at the
// writing ends of the stdio pipes. File descriptors 1 and 2 stay as they
// are, so whatever writes to them directly (the loggers) is not affected.
#pragma once

#include <cstdio>
#include <iostream>
#include <memory>
#include <streambuf>

#include "util/error.h"
#include "util/unique_fd.h"

namespace cbp {

// A stream buffer that passes everything on to a C stream, which does the
// buffering.
class CFileStreamBuf final : public std::streambuf {
 public:
  explicit CFileStreamBuf(FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  FILE* file_;
};

class StdioRedirect {
 public:
  // Redirects the streams to `stdoutWrite` and `stderrWrite` (owned from
  // now on). Standard output is line-buffered, standard error unbuffered.
  static Result<std::unique_ptr<StdioRedirect>> Install(UniqueFd stdoutWrite,
                                                        UniqueFd stderrWrite);
  ~StdioRedirect();

  // Points the streams back where they were, flushes what was written to
  // the pipes and closes the writing ends (their readers then see the end
  // of data). Flushing waits for the pipes' readers: discard first if no one
  // takes the data any more. Idempotent.
  void Restore();

 private:
  StdioRedirect() = default;

  FILE* savedStdout_ = nullptr;
  FILE* savedStderr_ = nullptr;
  std::streambuf* savedCout_ = nullptr;
  std::streambuf* savedCerr_ = nullptr;
  std::streambuf* savedClog_ = nullptr;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  std::unique_ptr<CFileStreamBuf> outBuf_;
  std::unique_ptr<CFileStreamBuf> errBuf_;
  bool restored_ = false;
};

}  // namespace cbp
