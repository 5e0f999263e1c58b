// Answers and the Kubernetes Status failure bodies the server sends.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_apiserver/request_path.h"

namespace cbp::fake {

// One HTTP answer, independent of the HTTP library.
struct ApiResponse {
  int status = 200;
  std::string body;  // JSON
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// The Status reason for an HTTP code ("NotFound", "Forbidden", ...); empty
// when no reason fits.
std::string_view StatusReason(int code);

// What a Status's `details` carries; empty fields are left out.
struct StatusDetails {
  std::string name, group, kind;
  int retryAfterSeconds = 0;
};

// A Status failure answer with `code`, its reason and `message`.
ApiResponse StatusResponse(int code, std::string_view message, const StatusDetails& details = {});

// A Status failure answer whose reason is `reason` rather than the one
// that goes with `code` (409 AlreadyExists beside 409 Conflict).
ApiResponse StatusResponseWithReason(int code, std::string_view reason, std::string_view message,
                                     const StatusDetails& details = {});

// 200 with a Success Status, as a delete answers; `uid` joins the details.
ApiResponse SuccessStatus(const StatusDetails& details, std::string_view uid);

// "plural.group", or "plural" for the core group, as messages name resources.
std::string QualifiedResource(std::string_view group, std::string_view plural);

// 404 for a missing object: `PLURAL.GROUP "NAME" not found`.
ApiResponse ObjectNotFound(std::string_view group, std::string_view plural, std::string_view name);

// 404 for a path nothing is served at.
ApiResponse UnknownPath();

// 405 for a method or verb the resource does not allow.
ApiResponse MethodNotAllowed();

// 401 for a request without valid credentials.
ApiResponse Unauthorized();

// The answer for an injected fault with `code` on a `method` request for
// `path`: `message` if given, else the text a real server would send for
// that code, method and path.
ApiResponse FaultResponse(int code, std::string_view message, std::string_view path,
                          std::string_view method = "GET");

// The user name that injected 403 answers blame.
inline constexpr std::string_view kForbiddenUser = "system:serviceaccount:default:backup-reader";

}  // namespace cbp::fake
