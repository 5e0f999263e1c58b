/*
 * Builds the JSON Status documents the server answers with, for failures and for deletes that
 * succeed. Each failure answer made here ends in StatusResponseWithReason, which lays out the
 * document and the headers; the shorter helpers only choose code, reason, text and details.
 * FaultResponse sits on top of them: it parses the path, derives the details from it and picks a
 * text to suit the code. No state is kept between calls, so they need no order and no lock.
 */
#include "fake_apiserver/api_status.h"

#include <nlohmann/json.hpp>

#include "util/format.h"

namespace cbp::fake {
namespace {

using Json = nlohmann::ordered_json;

// The Kubernetes verb of a `method` request for `p`.
std::string Verb(const RequestPath& p, std::string_view method) {
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  // DELETE and the reads on the last line tell a collection from a single object: DELETE on a list
  // is "deletecollection", GET on a list is "list". A method not named here, such as HEAD, counts
  // as a read.
  if (method == "DELETE") return p.IsList() ? "deletecollection" : "delete";
  return p.IsList() ? "list" : "get";
}

std::string ForbiddenMessage(const RequestPath& p, std::string_view path,
                             std::string_view method) {
  if (!p.isResource) {
    return Sprintf("forbidden: User %q cannot get path %q", kForbiddenUser, path);
  }
  const std::string verb = Verb(p, method);
  // Group apps, plural deployments, name api, namespace web and method DELETE give:
  // deployments.apps "api" is forbidden: User "..." cannot delete resource "deployments" in API
  // group "apps" in the namespace "web". For a list the quoted name is left out.
  std::string subject = QualifiedResource(p.group, p.plural);
  if (!p.IsList()) subject += Sprintf(" %q", p.name);
  std::string resource = p.plural;
  // The subresource joins the resource but not the subject: a status request says
  // "deployments/status" after the verb and still opens with "deployments.apps".
  if (!p.sub.empty()) resource += "/" + p.sub;
  std::string scope = p.namespaced ? Sprintf("in the namespace %q", p.ns) : "at the cluster scope";
  return Sprintf("%s is forbidden: User %q cannot %s resource %q in API group %q %s", subject,
                 kForbiddenUser, verb, resource, p.group, scope);
}

}  // namespace

std::string_view StatusReason(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    // The empty reason makes StatusResponseWithReason leave the member out, and FaultResponse word
    // its message with the bare number.
    default: return "";
  }
}

std::string QualifiedResource(std::string_view group, std::string_view plural) {
  std::string s(plural);
  if (!group.empty()) s.append(".").append(group);
  return s;
}

ApiResponse StatusResponse(int code, std::string_view message, const StatusDetails& details) {
  return StatusResponseWithReason(code, StatusReason(code), message, details);
}

ApiResponse SuccessStatus(const StatusDetails& details, std::string_view uid) {
  Json d = Json::object();
  if (!details.name.empty()) d["name"] = details.name;
  if (!details.group.empty()) d["group"] = details.group;
  if (!details.kind.empty()) d["kind"] = details.kind;
  if (!uid.empty()) d["uid"] = uid;
  const Json doc{{"kind", "Status"},
                 {"apiVersion", "v1"},
                 {"metadata", Json::object()},
                 {"status", "Success"},
                 {"details", std::move(d)}};
  // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead. An indent
  // of -1 gives compact output.
  return ApiResponse{200, doc.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

ApiResponse StatusResponseWithReason(int code, std::string_view reason, std::string_view message,
                                     const StatusDetails& details) {
  // nlohmann::json turns a braced list into an object only if each element is a pair that starts
  // with a string; one entry of another shape would make the whole an array. Members keep the
  // order they are added in, as the type is ordered_json.
  Json doc{{"kind", "Status"},
           {"apiVersion", "v1"},
           {"metadata", Json::object()},
           {"status", "Failure"},
           {"message", message}};
  if (!reason.empty()) doc["reason"] = reason;
  Json d = Json::object();
  if (!details.name.empty()) d["name"] = details.name;
  if (!details.group.empty()) d["group"] = details.group;
  if (!details.kind.empty()) d["kind"] = details.kind;
  if (details.retryAfterSeconds > 0) d["retryAfterSeconds"] = details.retryAfterSeconds;
  // Written even when no field was set, as an empty object.
  doc["details"] = std::move(d);
  doc["code"] = code;
  ApiResponse r;
  r.status = code;
  // Messages may quote client input; replace rather than fail on bad UTF-8.
  r.body = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The wait is given twice: 1 yields "retryAfterSeconds":1 in the details and a Retry-After: 1
  // header. Zero or less yields neither.
  if (details.retryAfterSeconds > 0) {
    r.headers.emplace_back("Retry-After", std::to_string(details.retryAfterSeconds));
  }
  return r;
}

ApiResponse ObjectNotFound(std::string_view group, std::string_view plural, std::string_view name) {
  // The details' kind carries the plural here, not the Kind.
  return StatusResponse(404, Sprintf("%s %q not found", QualifiedResource(group, plural), name),
                        StatusDetails{std::string(name), std::string(group), std::string(plural)});
}

ApiResponse UnknownPath() {
  return StatusResponse(404, "the server could not find the requested resource");
}

ApiResponse MethodNotAllowed() {
  return StatusResponse(405, "the server does not allow this method on the requested resource");
}

ApiResponse Unauthorized() { return StatusResponse(401, "Unauthorized"); }

ApiResponse FaultResponse(int code, std::string_view message, std::string_view path,
                          std::string_view method) {
  const RequestPath p = ParseRequestPath(path);
  StatusDetails details;
  if (p.isResource) {
    details.kind = p.plural;
    details.group = p.group;
    details.name = p.name;
  }
  // A given message wins over the texts below; the one-second wait set for 429 belongs to the
  // built-in answer.
  if (!message.empty()) return StatusResponse(code, message, details);
  switch (code) {
    case 401: return Unauthorized();
    case 403: return StatusResponse(403, ForbiddenMessage(p, path, method), details);
    case 404:
      // Only a path that names an object can blame that object; a list or a non-resource path gets
      // the general text, without details.
      return p.isResource && !p.IsList() ? ObjectNotFound(p.group, p.plural, p.name)
                                         : UnknownPath();
    case 405: return MethodNotAllowed();
    case 409:
      return StatusResponse(409, "Operation cannot be fulfilled: the object has been modified; "
                                 "please apply your changes to the latest version and try again",
                            details);
    case 410:
      return StatusResponse(410, "The provided continue parameter is too old to display a "
                                 "consistent list result. You can start a new list without the "
                                 "continue parameter.",
                            details);
    case 429:
      details.retryAfterSeconds = 1;
      return StatusResponse(429, "Too many requests, please try again later.", details);
    case 500:
      return StatusResponse(500, "Internal error occurred: unable to read from storage", details);
    case 503:
      return StatusResponse(503, "the server is currently unable to handle the request", details);
    case 504:
      return StatusResponse(504, "the server was unable to return a response in the time "
                                 "allotted, but may still be processing the request", details);
    default: {
      // Codes with a reason but no case above use it as their message, so 415 says
      // "UnsupportedMediaType"; 418 has none and says "the server answered 418".
      std::string_view reason = StatusReason(code);
      return StatusResponse(code, reason.empty() ? Sprintf("the server answered %d", code)
                                                 : Sprintf("%s", reason),
                            details);
    }
  }
}

}  // namespace cbp::fake
