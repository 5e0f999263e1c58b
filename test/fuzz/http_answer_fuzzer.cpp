// An API server's answer as it comes off the connection: status line,
// headers, interim answers, the body's framing (length, chunked, to the
// end) and gzip. The first byte chooses whether gzip was asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "kube/http_answer.h"
#include "support/memory_answer_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool acceptGzip = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  cbp::kube::MemoryAnswerSource source(bytes);
  cbp::kube::HttpResponse response;
  std::string scratch;
  const auto framing = cbp::kube::ReadAnswer(source, acceptGzip, response, scratch);
  if (!framing) {
    if (framing.error().Text().empty()) cbp::fuzz::Broken("a failure without a reason");
    return 0;
  }
  if (response.Status < 100 || response.Status > 999) cbp::fuzz::Broken("status outside 100-999");
  if (response.Status < 200 && response.Status != 101) cbp::fuzz::Broken("an interim answer returned");
  if (response.Body.size() > cbp::kube::kMaxBodyBytes) cbp::fuzz::Broken("body above the limit");
  if (framing->gzip && !acceptGzip) cbp::fuzz::Broken("gzip inflated without being asked for");
  // Without gzip, the body is bytes of the input: never more than came.
  if (!framing->gzip && response.Body.size() > bytes.size()) cbp::fuzz::Broken("body larger than the input");
  // The same bytes read again give the same answer: nothing depends on
  // state left from before.
  cbp::kube::MemoryAnswerSource again(bytes);
  cbp::kube::HttpResponse second;
  const auto reread = cbp::kube::ReadAnswer(again, acceptGzip, second, scratch);
  if (!reread || second.Status != response.Status || second.Body != response.Body ||
      second.ContentType != response.ContentType || reread->keepAlive != framing->keepAlive ||
      again.Left() != source.Left()) {
    cbp::fuzz::Broken("the same answer read twice differs");
  }
  return 0;
}
