/*
 * Turns the bytes of an AnswerSource into an HttpResponse and reports whether the connection can
 * carry another request. ReadAnswer runs ReadHead, which passes header lines to ApplyHeader, then
 * ReadBody, which picks the framing from the resulting Head, and last Gunzip if the body came
 * coded. The stream's position is the state they share: the head must be consumed through its
 * blank line before the body, and the body through its end before a next answer. An error returns
 * at once and may leave the response partly filled.
 */
#include "kube/http_answer.h"

#include <strings.h>
#include <libdeflate.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/text.h"

namespace cbp::kube {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because the views need not end in a null byte and strncasecmp
  // gets a single length.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the comma-separated header value `list` holds `token`.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma, substr takes the whole rest as the last item. Items are compared whole, so
    // "gzip, chunked" holds "chunked" but "chunked2" does not.
    const std::string item = TrimSpace(list.substr(0, comma));
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Parses "HTTP/1.x SSS reason"; minor is 0 or 1.
bool ParseStatusLine(std::string_view line, long& status, int& minor) {
  // The positions are fixed: in "HTTP/1.1 200 OK" the minor version is at 7, a space at 8 and the
  // code at 9 to 11. Twelve characters are enough, so a missing reason passes.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return false;
  if (line[7] != '0' && line[7] != '1') return false;
  minor = line[7] - '0';
  long code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return false;
  status = code;
  // A code such as 099 has three digits but is refused here, after status was already set.
  return code >= 100;
}

// What the head of an answer says about its body.
struct Head {
  AnswerFraming framing;
  bool chunked = false;
  std::optional<std::size_t> contentLength;
};

// Applies one header line to `head` and `response`.
Status ApplyHeader(std::string_view line, int minor, bool acceptGzip, Head& head,
                   HttpResponse& response) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    return Fail(Errorf("malformed HTTP header %q", std::string(line.substr(0, 64))));
  }
  const std::string_view name = line.substr(0, colon);
  const std::string value = TrimSpace(line.substr(colon + 1));
  if (EqualsIgnoreCase(name, "content-type")) {
    response.ContentType = value;
  } else if (EqualsIgnoreCase(name, "retry-after")) {
    response.RetryAfter = value;
  } else if (EqualsIgnoreCase(name, "content-length")) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole value, so "5, 5" and "+5" fail. A repeated header passes if
    // it states the same length; 5 followed by 6 fails, since the end of the body would be
    // ambiguous.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
        (head.contentLength && *head.contentLength != n)) {
      return Fail(Errorf("invalid Content-Length %q", value));
    }
    // Checked here because ReadBody reserves this many bytes before any of them arrive.
    if (n > kMaxBodyBytes) {
      return Fail(Errorf("the answer's Content-Length %d is larger than the %d bytes allowed",
                         static_cast<long long>(std::min<std::size_t>(n, INT64_MAX)),
                         static_cast<long long>(kMaxBodyBytes)));
    }
    head.contentLength = n;
  } else if (EqualsIgnoreCase(name, "transfer-encoding")) {
    if (HasToken(value, "chunked")) {
      head.chunked = true;
    } else if (!EqualsIgnoreCase(value, "identity")) {
      return Fail(Errorf("unsupported transfer encoding %q", value));
    }
  } else if (EqualsIgnoreCase(name, "content-encoding")) {
    // Gzip is accepted only when the request offered it; otherwise it falls through to the error
    // below.
    if (EqualsIgnoreCase(value, "gzip") && acceptGzip) {
      head.framing.gzip = true;
    } else if (!value.empty() && !EqualsIgnoreCase(value, "identity")) {
      return Fail(Errorf("unsupported content encoding %q", value));
    }
  } else if (EqualsIgnoreCase(name, "connection")) {
    if (HasToken(value, "close")) head.framing.keepAlive = false;
    // HTTP/1.1 starts out as keep-alive, so only a 1.0 answer has to ask for it, and in 1.1 this
    // token cannot undo a "close".
    if (HasToken(value, "keep-alive") && minor == 0) head.framing.keepAlive = true;
  }
  return {};
}

// Reads status lines and headers up to the final (non-1xx) answer's head.
Result<Head> ReadHead(AnswerSource& in, bool acceptGzip, HttpResponse& response) {
  std::string line;
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterimAnswers) return Fail(Errorf("too many interim answers"));
    if (auto s = in.ReadLine(line, kMaxHeaderLine); !s) return Fail(s.error());
    int minor = 1;
    if (!ParseStatusLine(line, response.Status, minor)) {
      return Fail(Errorf("malformed HTTP status line %q", line.substr(0, 64)));
    }
    // Each round starts with a fresh Head, so a length or coding named by an interim answer cannot
    // frame the final one.
    Head head;
    head.framing.keepAlive = minor == 1;
    response.ContentType.clear();
    std::size_t headerBytes = 0;
    for (;;) {
      if (auto s = in.ReadLine(line, kMaxHeaderLine); !s) return Fail(s.error());
      if (line.empty()) break;
      headerBytes += line.size();
      if (headerBytes > kMaxHeaderBytes) return Fail(Errorf("the answer's headers are too large"));
      if (auto s = ApplyHeader(line, minor, acceptGzip, head, response); !s) return Fail(s.error());
    }
    // 101 counts as final although it is below 200; the other 1xx answers lead to another round.
    if (response.Status >= 200 || response.Status == 101) return head;
  }
}

// The little-endian 32-bit number in the first four bytes of `bytes`.
std::uint32_t LittleEndian32(std::string_view bytes) {
  std::uint32_t n = 0;
  // Goes from the highest byte down: 10 27 00 00 (hex) gives 0x2710, which is 10000. The cast
  // keeps bytes from 0x80 up from being sign-extended. The caller must supply at least four bytes.
  for (int k = 3; k >= 0; --k) n = (n << 8) | static_cast<unsigned char>(bytes[k]);
  return n;
}

// The size of a chunk-size line ("1a2b", maybe followed by extensions).
Result<std::size_t> ParseChunkSize(std::string_view line) {
  std::size_t size = 0, digits = 0;
  for (char ch : line) {
    const int v = HexValue(ch);
    if (v < 0) break;
    // Fifteen hex digits are 60 bits, so the sum cannot overflow a 64-bit size. Leading zeros
    // count as digits too.
    if (++digits > 15) return Fail(Errorf("invalid chunk size"));
    size = size * 16 + static_cast<std::size_t>(v);
  }
  // At least one digit is needed, and just a separator may follow the digits: "1a2b;x" gives 6699,
  // while "1a2g" fails.
  if (digits == 0 ||
      (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t')) {
    return Fail(Errorf("invalid chunk size"));
  }
  return size;
}

// Appends a chunked body to `body`, then skips its trailers.
Status ReadChunked(AnswerSource& in, std::string& body) {
  std::string line;
  for (;;) {
    if (auto s = in.ReadLine(line, kMaxHeaderLine); !s) return s;
    Result<std::size_t> size = ParseChunkSize(line);
    if (!size) return Fail(size.error());
    if (*size == 0) break;
    // Compares with the room left instead of adding, so a huge size cannot wrap around: after 100
    // MiB, a chunk may bring at most 28 MiB. The min keeps the subtraction from going below zero.
    if (*size > kMaxBodyBytes - std::min(body.size(), kMaxBodyBytes)) {
      return Fail(Errorf("the answer is larger than %d bytes", static_cast<long long>(kMaxBodyBytes)));
    }
    if (auto s = in.ReadExactly(body, *size); !s) return s;
    // The line break after the chunk's data reads as an empty line; anything else means that the
    // stated size was wrong.
    if (auto s = in.ReadLine(line, kMaxHeaderLine); !s) return s;
    if (!line.empty()) return Fail(Errorf("malformed chunk end"));
  }
  std::size_t trailerBytes = 0;
  // Trailers are discarded but must be read through the blank line, or they would be taken for the
  // start of the next answer. Without trailers the first line is already the blank one.
  do {
    if (auto s = in.ReadLine(line, kMaxHeaderLine); !s) return s;
    trailerBytes += line.size() + 2;
    if (trailerBytes > kMaxHeaderBytes) return Fail(Errorf("the answer's trailers are too large"));
  } while (!line.empty());
  return {};
}

// Reads the body that `head` frames into `body`; clears keep-alive when
// the framing leaves the connection unusable.
Status ReadBody(AnswerSource& in, long status, Head& head, std::string& body) {
  // The source appends, and this string may still hold an earlier answer.
  body.clear();
  // These statuses have no body whatever the headers say; waiting for one would stall on a
  // connection that stays open.
  if (status == 204 || status == 304) return {};
  if (head.chunked) {
    // Both framings at once: the connection is not trusted further.
    if (head.contentLength) head.framing.keepAlive = false;
    return ReadChunked(in, body);
  }
  if (head.contentLength) {
    body.reserve(*head.contentLength);
    return in.ReadExactly(body, *head.contentLength);
  }
  head.framing.keepAlive = false;  // the end of the stream ends the body
  return in.ReadToEnd(body, kMaxBodyBytes);
}

}  // namespace

Result<AnswerFraming> ReadAnswer(AnswerSource& in, bool acceptGzip, HttpResponse& response,
                                 std::string& scratch) {
  Result<Head> head = ReadHead(in, acceptGzip, response);
  if (!head) return Fail(head.error());
  // A coded body goes to scratch first, because Gunzip needs input and output in separate memory.
  std::string& body = head->framing.gzip ? scratch : response.Body;
  if (auto s = ReadBody(in, response.Status, *head, body); !s) return Fail(s.error());
  const bool noBody = response.Status == 204 || response.Status == 304;
  if (head->framing.gzip && noBody) {
    response.Body.clear();  // a coding named for a body that cannot come
  } else if (head->framing.gzip) {
    if (auto s = Gunzip(scratch, response.Body); !s) return Fail(s.error());
    // Swapping with an empty string frees the memory, which clear() would keep; smaller buffers
    // stay for the next answer.
    if (scratch.capacity() > 8 * 1024 * 1024) std::string().swap(scratch);
  }
  return head->framing;
}

Status Gunzip(std::string_view in, std::string& out) {
  // One decompressor per thread, made on first use: it holds no state
  // between calls.
  thread_local const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
      decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (decompressor == nullptr) return Fail(Errorf("gzip: out of memory"));
  const Status tooLarge = Fail(Errorf("gzip: the answer inflates to more than %d bytes",
                                      static_cast<long long>(kMaxBodyBytes)));
  out.clear();
  std::size_t produced = 0;
  // The output is sized once from the last member's trailer (the inflated
  // size modulo 2^32, which a broken server may state wrongly), then
  // doubled while it is too small, never beyond the limit.
  std::size_t capacity = std::max<std::size_t>(in.size() * 4, 64 * 1024);
  // The trailer is a hint that can only raise the first guess: 100 bytes of input start at 64 KiB,
  // or at 1,000,000 bytes if the trailer says so.
  if (in.size() >= 4) capacity = std::max<std::size_t>(capacity, LittleEndian32(in.substr(in.size() - 4)));
  // The one byte above the limit tells a body of exactly the limit, which is allowed, from a
  // larger one.
  capacity = std::min(capacity, kMaxBodyBytes + 1);
  while (!in.empty()) {  // one gzip member after another
    if (in.size() >= 2 && (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b)) {
      return Fail(Errorf("gzip: incorrect header check"));
    }
    for (;;) {
      // Grows only when needed: a later member may still fit in the space left by earlier ones.
      if (out.size() < produced + capacity) {
        const std::size_t size = produced + capacity;
        out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
      }
      std::size_t used = 0, made = 0;
      const libdeflate_result rc = libdeflate_gzip_decompress_ex(
          decompressor.get(), in.data(), in.size(), out.data() + produced, out.size() - produced, &used, &made);
      if (rc == LIBDEFLATE_SUCCESS) {
        produced += made;
        in.remove_prefix(used);
        break;
      }
      // Lack of space is the one failure worth another try; the same member is then inflated again
      // from its start, as neither in nor produced has moved.
      if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) {
        out.clear();
        // A member cut short reads as damaged data too; name the likelier cause.
        return Fail(Errorf(in.size() < 18 ? "gzip: unexpected EOF" : "gzip: invalid data"));
      }
      // True once the buffer has reached the limit plus one byte and was still too small.
      if (produced + capacity > kMaxBodyBytes) {
        out.clear();
        return tooLarge;
      }
      capacity = std::min(capacity * 2, kMaxBodyBytes + 1 - produced);
    }
    // Must come before the next capacity is computed, whose subtraction relies on produced being
    // within the limit.
    if (produced > kMaxBodyBytes) {
      out.clear();
      return tooLarge;
    }
    capacity = std::min(std::max<std::size_t>(in.size() * 4, 64 * 1024), kMaxBodyBytes + 1 - produced);
  }
  // Cuts off the unused end of the buffer. Empty input skips the loop and gives an empty result
  // without an error.
  out.resize(produced);
  return {};
}

bool IsValidHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is allowed, and so are bytes from 0x80 up, which a signed char would make negative and
    // so reject. An empty value is valid.
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace cbp::kube
