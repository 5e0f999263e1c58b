/*
 * Turns a refused HTTP answer into an Error whose code is the HTTP status, so that callers can
 * branch on it. ResponseError takes the message of a Kubernetes failure Status when the body holds
 * one; otherwise it picks a text by status code and adds the verb, resource and name of the
 * request. The predicates at the end only compare the code.
 */
#include "kube/api_errors.h"

#include <algorithm>
#include <cctype>

#include "kube/json_util.h"
#include "util/text.h"

namespace cbp::kube {
namespace {

// Longest piece of an unstructured body quoted in a text.
constexpr std::size_t kMaxUnstructuredBytes = 2048;

bool IsJsonContent(const std::string& contentType) {
  return contentType.empty() || contentType.find("json") != std::string::npos;
}

bool IsTextContent(const std::string& contentType) {
  std::string lower = contentType;
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("text/");
}

// A server's words as they go into an error: at most kMaxUnstructuredBytes
// (cut at a character boundary), control characters escaped so that they
// cannot forge or break the lines a text ends up in.
std::string Sanitized(std::string_view text) {
  bool cut = false;
  if (text.size() > kMaxUnstructuredBytes) {
    // text[end] is the first byte cut off. While it is a UTF-8 continuation byte, the cut moves
    // back to that character's start: a three-byte character starting at 2047 makes end 2047 and
    // is dropped whole.
    std::size_t end = kMaxUnstructuredBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      // The byte 0x1b becomes \x1b: its high half gives '1', its low half 'b'. Bytes from 0x80 up
      // are copied as they are, so UTF-8 text stays readable.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  // The limit counts input bytes; escaping can make the result longer.
  if (cut) out += "...";
  return out;
}

// The message of a failure Status in `body`, or "" when the body is not one.
std::string StatusMessage(const HttpResponse& response) {
  if (response.Body.empty() || !IsJsonContent(response.ContentType)) return "";
  auto doc = ParseJson(response.Body);
  if (!doc || !doc->is_object()) return "";
  auto kind = doc->find("kind");
  auto status = doc->find("status");
  auto message = doc->find("message");
  // A value of another type compares unequal to the text instead of throwing. A Status that
  // reports no failure yields "", and ResponseError falls back to a generic text.
  if (kind == doc->end() || *kind != "Status") return "";
  if (status == doc->end() || *status != "Failure") return "";
  if (message == doc->end() || !message->is_string()) return "";
  return Sanitized(message->get_ref<const std::string&>());
}

// The text for a status code when the server said nothing structured.
std::string GenericMessage(long code, const std::string& serverMessage) {
  // Codes without a case fall to the default: 502 takes the text for server errors, 410 the one
  // that states the code.
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return Sanitized(serverMessage);
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 406:
      if (serverMessage.empty() || serverMessage == "unknown") {
        return "the server was unable to respond with a content type that the client supports";
      }
      return Sanitized(serverMessage);
    case 409:
      return "the server reported a conflict";
    case 415:
      return Sanitized(serverMessage);
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      if (code >= 500) {
        return Sprintf("an error on the server (%q) has prevented the request from succeeding",
                       serverMessage);
      }
      return Sprintf(
          "the server responded with the status code %d but did not return more "
          "information",
          code);
  }
}

}  // namespace

Error ResponseError(const HttpResponse& response, const RequestInfo& request) {
  if (std::string message = StatusMessage(response); !message.empty()) {
    return Error::New(std::move(message)).WithCode(static_cast<int>(response.Status));
  }
  // Kept when the body is not text; the 406 case reads it as no message, just like a text body
  // that trims to nothing.
  std::string serverMessage = "unknown";
  if (IsTextContent(response.ContentType)) {
    serverMessage =
        TrimSpace(std::string_view(response.Body)
                      .substr(0, std::min(response.Body.size(), kMaxUnstructuredBytes)));
  }
  std::string text = GenericMessage(response.Status, serverMessage);
  // Skipped for an empty RequestInfo, as discovery passes. A get of one object adds its verb,
  // resource and name in brackets; a list stops after the resource.
  if (!request.Resource.Empty()) {
    text += " (" + request.Verb + " " + request.Resource.String();
    if (!request.Name.empty()) text += " " + request.Name;
    text += ")";
  }
  return Error::New(std::move(text)).WithCode(static_cast<int>(response.Status));
}

bool IsConflict(const Error& err) { return err.Code() == 409; }
bool IsNotFound(const Error& err) { return err.Code() == 404; }
bool IsForbidden(const Error& err) { return err.Code() == 403; }
bool IsInvalid(const Error& err) { return err.Code() == 422; }
// Kubernetes answers 410 when a list's continue token has expired, so the list has to start over
// from its first page.
bool IsGone(const Error& err) { return err.Code() == 410; }

}  // namespace cbp::kube
