/*
 * Turns a group given as text into a group id and opens a socket file to that group. ResolveGroup
 * reads digits as the id itself and looks up anything else in the group database; ApplySocketGroup
 * then takes such an id.
 */
#include "plugin/framework/transport/socket_group.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "util/system_error.h"

namespace cbp {
namespace {

// Empty text does not count as a number, so it goes to the lookup by name.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Error numbers with which getgrnam_r says that no such group exists.
bool MeansNotFound(int err) {
  return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
}

}  // namespace

Result<gid_t> ResolveGroup(std::string_view group) {
  const std::string name(group);
  if (AllDigits(group)) {
    unsigned long long value = 0;
    // Leading zeros do not mean octal: "0100" gives 100. With a 32-bit gid_t, 4294967294 is the
    // largest id accepted.
    const auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value);
    // (gid_t)-1 would tell chown to leave the group alone: not a group id.
    if (ec != std::errc() || end != group.data() + group.size() ||
        value >= std::numeric_limits<gid_t>::max()) {
      return Fail(Errorf("failed to parse %q group's gid as an integer: %s", name,
                         "value out of range"));
    }
    return static_cast<gid_t>(value);
  }

  std::vector<char> buffer(1024);
  while (true) {
    struct group entry {};
    struct group* found = nullptr;
    const int err = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 1024 bytes up to 16 MiB, after
    // which ERANGE is reported as an ordinary lookup error.
    if (err == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    // The id is a plain number in entry, so it stays valid when the buffer is freed.
    if (found != nullptr) return entry.gr_gid;
    if (MeansNotFound(err)) {
      return Fail(Errorf("failed to find gid from %q: unknown group %s", name, name));
    }
    return Fail(Errorf("failed to find gid from %q: %s", name, ErrnoText(err)));
  }
}

Status ApplySocketGroup(const std::string& path, gid_t gid) {
  while (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    if (errno != EINTR) return Fail(SystemError("chown", path, errno));
  }
  // The mode comes after the group change; the other way round, the previous group would briefly
  // have read and write access.
  if (::chmod(path.c_str(), 0660) != 0) return Fail(SystemError("chmod", path, errno));
  return {};
}

}  // namespace cbp
