// An answer source over bytes held in memory, with the reading rules of a
// connection: lines end in LF (CR LF stripped), the end of the bytes is
// the end of the stream.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "kube/http_answer.h"

namespace cbp::kube {

class MemoryAnswerSource final : public AnswerSource {
 public:
  explicit MemoryAnswerSource(std::string_view bytes) : bytes_(bytes) {}

  Status ReadLine(std::string& line, std::size_t limit) override {
    const std::size_t lf = bytes_.find('\n', at_);
    if (lf == std::string_view::npos) {
      if (bytes_.size() - at_ > limit) return Fail(Errorf("header line too long"));
      return Fail(Errorf("unexpected EOF"));
    }
    std::size_t end = lf;
    if (end > at_ && bytes_[end - 1] == '\r') --end;
    if (end - at_ > limit) return Fail(Errorf("header line too long"));
    line.assign(bytes_.substr(at_, end - at_));
    at_ = lf + 1;
    return {};
  }

  Status ReadExactly(std::string& out, std::size_t n) override {
    const std::size_t have = std::min(n, bytes_.size() - at_);
    out.append(bytes_.substr(at_, have));
    at_ += have;
    if (have < n) return Fail(Errorf("unexpected EOF"));
    return {};
  }

  Status ReadToEnd(std::string& out, std::size_t limit) override {
    const std::size_t have = bytes_.size() - at_;
    if (out.size() + have > limit) {
      return Fail(Errorf("the answer is larger than %d bytes", static_cast<long long>(limit)));
    }
    out.append(bytes_.substr(at_));
    at_ = bytes_.size();
    return {};
  }

  // Bytes not read yet.
  std::size_t Left() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace cbp::kube
