/*
 * Checks the texts made from errno values: the system's message with a lower-case first letter,
 * and SystemError's "call path: cause" form. The expected wording is the C library's.
 */
#include "util/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace cbp {
namespace {

TEST(ErrnoTextTest, SystemTextStartingInLowerCase) {
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ECONNREFUSED, "connection refused"},
      {EINTR, "interrupted system call"},
      {123456, "unknown error 123456"},
  };
  for (const auto& [errnum, want] : cases) EXPECT_EQ(ErrnoText(errnum), want) << errnum;
}

TEST(SystemErrorTest, NamesTheCallThePathAndTheCause) {
  EXPECT_EQ(SystemError("open", "/etc/x", ENOENT).Text(), "open /etc/x: no such file or directory");
  // An empty path is left out together with its space.
  EXPECT_EQ(SystemError("poll", "", EINTR).Text(), "poll: interrupted system call");
}

}  // namespace
}  // namespace cbp
