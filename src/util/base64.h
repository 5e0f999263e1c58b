// Base64 in the forms the system reads and writes: the standard alphabet
// with "=" padding (kubeconfig data fields, Basic credentials), the
// standard alphabet without padding (the handshake line's certificate) and
// the URL-safe alphabet without padding (list continue tokens).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace cbp {

// The two digits after letters and numbers: "+/" or "-_".
enum class Base64Alphabet { kStandard, kUrlSafe };

// Encoding: whether "=" fills the last group to four characters.
// Decoding: kWith requires that padding; kWithout also reads text without
// it, but padding that is there must still be exact.
enum class Base64Padding { kWith, kWithout };

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  Base64Padding padding = Base64Padding::kWith;
  // Decoding only: CR and LF anywhere in the text are skipped.
  bool skipLineBreaks = false;
  // Decoding only: the bits of the last character that no byte uses must be
  // zero, so each byte string has exactly one accepted text.
  bool strict = false;
};

// Encodes `data`.
std::string EncodeBase64(std::string_view data, const Base64Options& options = {});

// Decodes `text`. Fails with "illegal base64 data at input byte N" (N counts
// every byte of `text`, line breaks too) and never echoes the input.
Result<std::string> DecodeBase64(std::string_view text, const Base64Options& options = {});

}  // namespace cbp
