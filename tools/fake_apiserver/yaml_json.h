// Reading object files: YAML streams (or JSON) into JSON values, one
// document at a time so large fixtures never exist twice in memory.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace cbp::fake {

// Receives each non-empty document (numbered from 1) and may stop the
// reading by failing.
using DocumentSink = std::function<Status(nlohmann::ordered_json&& doc, int index)>;

// Feeds every non-empty document of the file at `path` to `sink`, in file
// order. Files ending in ".json" hold one JSON value; any other file is a
// YAML stream. Plain YAML scalars are typed by the YAML 1.2 core rules
// (null, true/false, integers, floats); quoted and block scalars, and
// mapping keys, are always strings. Anchors and aliases are expanded.
Status ReadDocuments(const std::string& path, const DocumentSink& sink);

// The same for a YAML stream; `where` names it in errors.
Status ReadYamlDocuments(std::istream& in, const std::string& where, const DocumentSink& sink);

// Every document of YAML `text`, collected; `where` names it in errors.
Result<std::vector<nlohmann::ordered_json>> ParseYamlDocuments(const std::string& text,
                                                               const std::string& where);

}  // namespace cbp::fake
