// Validation of label keys and values. Each function returns the problems it
// found, worded for error messages; an empty list means the text is valid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cbp::kube {

// A label key: a name of at most 63 characters (alphanumerics, '-', '_', '.',
// starting and ending alphanumeric) with an optional DNS subdomain prefix and "/".
std::vector<std::string> QualifiedNameErrors(std::string_view value);

// A label value: empty, or at most 63 characters shaped like a key's name part.
std::vector<std::string> LabelValueErrors(std::string_view value);

// A lower-case DNS subdomain of at most 253 characters.
std::vector<std::string> Dns1123SubdomainErrors(std::string_view value);

}  // namespace cbp::kube
