// Errors for API answers that are not a success: the server's Status
// message when the body is a failure Status, else a text chosen by the
// status code. 404 texts contain "the server could not find the requested
// resource" and 405 texts "the server does not allow this method on the
// requested resource". Each such error carries the answer's HTTP status
// as its code (Error::Code), kept when callers wrap it, so the helpers
// below tell the kinds of refusal apart without matching texts.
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

// The error for a non-success answer; its code is the answer's status.
Error ResponseError(const HttpResponse& response, const RequestInfo& request);

// Whether `err` (or the error it wraps) comes from an answer that refused
// the request: 409 (the object changed, or already exists), 404 (no such
// object or resource), 403 (not allowed), 422 (the object is not valid).
bool IsConflict(const Error& err);
bool IsNotFound(const Error& err);
bool IsForbidden(const Error& err);
bool IsInvalid(const Error& err);
// 410: of a list with a continue token, the token names a revision the
// server's storage has compacted away.
bool IsGone(const Error& err);

}  // namespace cbp::kube
