/*
 * Compresses a whole body into gzip format with a single zlib call, and decides from an
 * Accept-Encoding value whether the client takes gzip.
 */
#include "fake_apiserver/gzip.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <limits>

namespace cbp::fake {

Result<std::string> GzipCompress(std::string_view data) {
  // zlib counts in uInt, so the length must fit; stopping at half the range leaves room for the
  // output bound, which is larger than the input.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) {
    return Fail(Errorf("gzip: body of %d bytes is too large", static_cast<long long>(data.size())));
  }
  z_stream zs{};
  // 15 window bits + 16: write a gzip header and trailer.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Errorf("gzip: cannot initialise the compressor"));
  }
  std::string out;
  // With room for the worst case, one deflate call with Z_FINISH can consume everything, so any
  // result but Z_STREAM_END is a failure.
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Errorf("gzip: compression failed (%d)", rc));
  out.resize(written);
  return out;
}

bool AcceptsGzip(std::string_view header) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = header.substr(start, comma - start);
    // After the last item this passes the header's end, which stops the loop.
    start = comma + 1;
    const std::size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    std::string lower(coding);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For "br, gzip;q=0.5", "br" is skipped here, then " gzip" is trimmed and matches, and its q
    // of 0.5 is above zero, so the answer is true.
    if (lower != "gzip" && lower != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = item.substr(semi + 1);
    const std::size_t q = param.find("q=");
    if (q == std::string_view::npos) return true;
    // Copied because strtod needs a terminated string, which a view does not promise.
    const std::string value(param.substr(q + 2));
    if (std::strtod(value.c_str(), nullptr) > 0) return true;
  }
  return false;
}

}  // namespace cbp::fake
