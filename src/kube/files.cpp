/*
 * Wraps stat, open, read and std::filesystem, turning system failures into errors that carry the
 * path, while the two path functions work on text and report no failure.
 */
#include "kube/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/system_error.h"
#include "util/unique_fd.h"

namespace cbp::kube {

Result<PathKind> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling symbolic link also ends here, because stat follows links.
    if (errno == ENOENT) return PathKind::kMissing;
    return Fail(Errorf("stat %s: %s", path, ErrnoText(errno)));
  }
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      // A signal cut the read short before any byte came, so reading again loses nothing.
      if (errno == EINTR) continue;
      return Fail(Errorf("read %s: %s", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::string ResolvePath(const std::string& rel, const std::string& baseDir) {
  // Returned as it stands, not normalized.
  if (rel.empty() || rel.front() == '/') return rel;
  // With baseDir "/etc/kube", "../ca.pem" becomes "/etc/ca.pem"; symbolic links are not looked up.
  return (std::filesystem::path(baseDir) / rel).lexically_normal().string();
}

std::string AbsoluteDir(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // Without a usable working directory the result may stay relative.
  if (ec) abs = path;
  return abs.lexically_normal().parent_path().string();
}

}  // namespace cbp::kube
