#include "plugin/framework/transport/stdio_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "util/system_error.h"

namespace cbp {
namespace {

// Streams and stream buffers that were once in use stay alive for the rest
// of the process: some code may still hold a pointer to one of them.
struct Retired {
  std::mutex mu;
  std::vector<std::unique_ptr<CFileStreamBuf>> buffers;
  std::vector<FILE*> files;
};
Retired& RetiredStreams() {
  static Retired* retired = new Retired;  // never destroyed: see above
  return *retired;
}

// Makes `fd` refer to /dev/null, closing what it referred to before.
void PointAtDevNull(int fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  while (::dup3(null, fd, O_CLOEXEC) < 0 && errno == EINTR) {
  }
  ::close(null);
}

}  // namespace

CFileStreamBuf::int_type CFileStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  return std::fputc(traits_type::to_char_type(c), file_) == EOF ? traits_type::eof() : c;
}

std::streamsize CFileStreamBuf::xsputn(const char* data, std::streamsize size) {
  return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), file_));
}

int CFileStreamBuf::sync() { return std::fflush(file_) == 0 ? 0 : -1; }

Result<std::unique_ptr<StdioRedirect>> StdioRedirect::Install(UniqueFd stdoutWrite,
                                                              UniqueFd stderrWrite) {
  std::unique_ptr<StdioRedirect> r(new StdioRedirect);
  r->out_ = ::fdopen(stdoutWrite.Get(), "w");
  if (r->out_ == nullptr) return Fail(SystemError("fdopen", "stdout pipe", errno));
  stdoutWrite.Release();
  r->err_ = ::fdopen(stderrWrite.Get(), "w");
  if (r->err_ == nullptr) {
    const int err = errno;
    std::fclose(r->out_);
    return Fail(SystemError("fdopen", "stderr pipe", err));
  }
  stderrWrite.Release();
  std::setvbuf(r->out_, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(r->err_, nullptr, _IONBF, 0);
  r->outBuf_ = std::make_unique<CFileStreamBuf>(r->out_);
  r->errBuf_ = std::make_unique<CFileStreamBuf>(r->err_);

  // What was written before this point still goes where it was meant to.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  r->savedStdout_ = stdout;
  r->savedStderr_ = stderr;
  stdout = r->out_;
  stderr = r->err_;
  r->savedCout_ = std::cout.rdbuf(r->outBuf_.get());
  r->savedCerr_ = std::cerr.rdbuf(r->errBuf_.get());
  r->savedClog_ = std::clog.rdbuf(r->errBuf_.get());
  return r;
}

StdioRedirect::~StdioRedirect() { Restore(); }

void StdioRedirect::Restore() {
  if (restored_) return;
  restored_ = true;
  std::cout.rdbuf(savedCout_);
  std::cerr.rdbuf(savedCerr_);
  std::clog.rdbuf(savedClog_);
  stdout = savedStdout_;
  stderr = savedStderr_;
  // The C streams are flushed but never closed: a thread that picked one of
  // them up earlier may still write to it. Their descriptors now lead to
  // /dev/null, which also closes the pipes' writing ends.
  std::fflush(out_);
  std::fflush(err_);
  PointAtDevNull(::fileno(out_));
  PointAtDevNull(::fileno(err_));
  std::lock_guard<std::mutex> lock(RetiredStreams().mu);
  RetiredStreams().buffers.push_back(std::move(outBuf_));
  RetiredStreams().buffers.push_back(std::move(errBuf_));
  RetiredStreams().files.push_back(out_);
  RetiredStreams().files.push_back(err_);
}

}  // namespace cbp
