// gzip compression of answer bodies.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp::fake {

// Bodies at least this large are compressed for clients that accept gzip,
// by default: a real API server compresses only answers above 128 KiB, so a
// metadata page of 100 items goes out as it is.
inline constexpr std::size_t kGzipMinBytes = 128 * 1024;

// `data` as a gzip member, compressed for speed rather than size.
Result<std::string> GzipCompress(std::string_view data);

// Whether an Accept-Encoding header value admits gzip (listed, q not 0).
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace cbp::fake
