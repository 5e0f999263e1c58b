// One HTTP answer as the API client sees it.
#pragma once

#include <string>

namespace cbp::kube {

struct HttpResponse {
  long Status = 0;
  std::string ContentType;
  std::string RetryAfter;  // the Retry-After header, if any
  std::string Body;
};

}  // namespace cbp::kube
