/*
 * Parses JSON once a linear scan has bounded its nesting, and turns the parser's exceptions into
 * failed results.
 */
#include "kube/json_util.h"

namespace cbp::kube {

Status CheckJsonDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With `maxDepth` 2, "[[[" fails at byte 2, the third bracket.
        if (++depth > maxDepth) {
          return Fail(Errorf("JSON nests deeper than %d levels at byte %d", maxDepth, i));
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned counter; ParseJson leaves reporting
        // it to the parser.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<nlohmann::json> ParseJson(std::string_view text) { return ParseJson(text, nullptr); }

Result<nlohmann::json> ParseJson(std::string_view text,
                                 const nlohmann::json::parser_callback_t& filter) {
  if (auto depth = CheckJsonDepth(text); !depth) return Fail(depth.error());
  try {
    return nlohmann::json::parse(text.begin(), text.end(), filter);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position is taken from the exception, since its what() text can repeat part of the
    // input.
    return Fail(Errorf("invalid JSON at byte %d", e.byte));
  } catch (const std::exception&) {
    return Fail(Errorf("invalid JSON"));
  }
}

}  // namespace cbp::kube
