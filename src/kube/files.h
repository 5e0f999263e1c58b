// Small file-system helpers whose error texts name the file and the cause
// ("open PATH: permission denied"), never the file's content.
#pragma once

#include <string>

#include "util/error.h"

namespace cbp::kube {

// What a path names.
enum class PathKind { kMissing, kFile, kDirectory, kOther };

// The kind of `path`; fails with "stat PATH: cause" for errors other than a
// missing path.
Result<PathKind> StatPath(const std::string& path);

// The whole content of `path`.
Result<std::string> ReadFile(const std::string& path);

// `rel` made absolute against `baseDir`, unless it is empty or absolute.
std::string ResolvePath(const std::string& rel, const std::string& baseDir);

// The absolute directory that holds `path` (resolved against the working directory).
std::string AbsoluteDir(const std::string& path);

}  // namespace cbp::kube
