#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace cbp {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Both ends of a fresh pipe, owned by the test until handed over.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  int fds[2] = {-1, -1};
};

TEST(UniqueFdTest, ClosesWhatItOwnsExactlyOnce) {
  Pipe p;
  {
    UniqueFd a(p.fds[0]);
    UniqueFd b(p.fds[1]);
    EXPECT_TRUE(a);
    EXPECT_EQ(a.Get(), p.fds[0]);

    UniqueFd moved(std::move(a));  // ownership moves, nothing closes
    EXPECT_FALSE(a);
    EXPECT_EQ(a.Get(), -1);
    EXPECT_TRUE(IsOpen(p.fds[0]));

    moved = std::move(b);  // the old descriptor of `moved` closes
    EXPECT_FALSE(IsOpen(p.fds[0]));
    EXPECT_TRUE(IsOpen(p.fds[1]));

    auto& self = moved;
    moved = std::move(self);  // moving onto itself keeps the descriptor
    EXPECT_TRUE(IsOpen(p.fds[1]));
  }
  EXPECT_FALSE(IsOpen(p.fds[1]));
}

TEST(UniqueFdTest, ReleaseHandsOverAndResetReplaces) {
  Pipe p;
  UniqueFd fd(p.fds[0]);
  EXPECT_EQ(fd.Release(), p.fds[0]);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(IsOpen(p.fds[0]));

  fd.Reset(p.fds[0]);
  fd.Reset(p.fds[1]);
  EXPECT_FALSE(IsOpen(p.fds[0]));
  fd.Reset();
  EXPECT_FALSE(IsOpen(p.fds[1]));
  EXPECT_FALSE(fd);
}

}  // namespace
}  // namespace cbp
