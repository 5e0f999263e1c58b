// Errors for API answers that are not a success: the server's Status
// message when the body is a failure Status, else a text chosen by the
// status code. 404 texts contain "the server could not find the requested
// resource" and 405 texts "the server does not allow this method on the
// requested resource".
#pragma once

#include <string>

#include "kube/group_version.h"
#include "kube/http_response.h"
#include "util/error.h"

namespace cbp::kube {

// What a request asked for, named in texts of answers without a Status.
struct RequestInfo {
  std::string Verb = "get";
  GroupResource Resource;  // empty for discovery documents
  std::string Name;        // empty for lists
};

// Whether `status` is a success (200 to 206).
inline bool IsSuccessStatus(long status) { return status >= 200 && status <= 206; }

// The error for a non-success answer.
Error ResponseError(const HttpResponse& response, const RequestInfo& request);

}  // namespace cbp::kube
