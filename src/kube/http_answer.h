// Reading one HTTP/1.x answer off a byte stream: the status line, the
// headers, the body's framing (Content-Length, chunked, or up to the end of
// the stream) and its gzip content coding. Every part has a bound, so a
// broken or hostile server makes the answer fail with a clear error rather
// than make us allocate or wait without end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kube/http_response.h"
#include "util/error.h"

namespace cbp::kube {

// The largest answer body accepted, as it arrives and once inflated: well
// above any real answer (a list page of a few hundred objects is well
// under a megabyte), and a bound on what a broken server can make us hold.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{128} << 20;

// The longest status, header or chunk-size line, and all header (or
// trailer) lines of one answer together.
inline constexpr std::size_t kMaxHeaderLine = 64 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// Interim (1xx) answers skipped before the answer itself.
inline constexpr int kMaxInterimAnswers = 10;

// Where an answer's bytes come from: a connection, or memory in tests.
class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  // Reads one line ending in LF (the CR LF or LF is stripped) into `line`;
  // fails at the end of the stream or when the line exceeds `limit` bytes.
  virtual Status ReadLine(std::string& line, std::size_t limit) = 0;
  // Appends exactly `n` bytes to `out`.
  virtual Status ReadExactly(std::string& out, std::size_t n) = 0;
  // Appends everything up to the end of the stream to `out`; fails once
  // more than `limit` bytes came.
  virtual Status ReadToEnd(std::string& out, std::size_t limit) = 0;
};

// How an answer was framed, as far as the connection's reuse goes.
struct AnswerFraming {
  bool keepAlive = false;  // the connection may carry the next request
  bool gzip = false;       // the body came gzip-coded (and was inflated)
};

// Reads one answer from `in` into `response` (status, Content-Type,
// Retry-After, body). Interim 1xx answers are skipped. `acceptGzip`: the
// request asked for gzip, so a gzip-coded body is inflated; otherwise a
// content coding other than identity fails. `scratch` holds the coded body
// while it is inflated and keeps its memory between answers.
Result<AnswerFraming> ReadAnswer(AnswerSource& in, bool acceptGzip, HttpResponse& response,
                                 std::string& scratch);

// Inflates the gzip stream `in` (possibly several members) into `out`,
// failing once it would exceed kMaxBodyBytes.
Status Gunzip(std::string_view in, std::string& out);

// Whether a header value is free of control characters (CR and LF above
// all), so it cannot end its header line early.
bool IsValidHeaderValue(std::string_view value);

}  // namespace cbp::kube
