/*
 * Runs the Unix socket listener against the real kernel and file system: naming, mode and group,
 * accept and close, and the error text when creation fails. Fixture tests get a fresh temporary
 * directory, pass it or a path below it to CreateUnixListener, and several then check what is left
 * there. Path joining and group lookup are tested alone, without a directory.
 */
#include "plugin/framework/transport/unix_listener.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "plugin/framework/transport/socket_group.h"

namespace cbp {
namespace {

namespace fs = std::filesystem;

class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char templ[] = "/tmp/cbp-listener-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t EntriesInDir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  std::string dir_;
};

// The umask can be read only by setting it, so it is briefly 0 and then put back. It belongs to
// the whole process, so a thread creating files in between would get them unmasked.
mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(SocketPathTest, JoinsDirectoryAndRandomName) {
  EXPECT_EQ(SocketPath("/run/x", 7), "/run/x/plugin7");
  EXPECT_EQ(SocketPath("/run/x/", 4294967295u), "/run/x/plugin4294967295");
}

TEST_F(UnixListenerTest, CreatesARandomlyNamedSocketThatAcceptsAndIsRemovedOnClose) {
  auto listener = CreateUnixListener(dir_, "");
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::string path = (*listener)->Path();
  EXPECT_TRUE(std::regex_match(path, std::regex(dir_ + "/plugin[0-9]+"))) << path;

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // With a umask of 022, for example, the socket has mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~CurrentUmask());
  EXPECT_EQ(EntriesInDir(), 1u) << "the reserved name leaves no other file";

  // A client connects and the accepted end talks to it.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so the path ends in a null byte although none is copied.
  std::copy(path.begin(), path.end(), addr.sun_path);
  // The kernel queues the connection on the listening socket, so connect returns before Accept is
  // called and one thread can play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted && accepted->has_value());
  ASSERT_EQ(::write(client, "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read((*accepted)->Get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  ::close(client);

  // Closing wakes a waiting Accept and removes the file.
  std::optional<bool> closedSeen;
  std::thread waiter([&] {
    auto next = (*listener)->Accept();
    // A closed listener reports success without a connection, which keeps it apart from a failed
    // accept.
    closedSeen = next && !next->has_value();
  });
  // Gives the waiter time to block in Accept. This makes the wake-up likely to be exercised but
  // does not guarantee it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*listener)->Close();
  // The join must come before closedSeen is read, since the other thread writes it.
  waiter.join();
  EXPECT_EQ(closedSeen, true);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(UnixListenerTest, DirectoryWithTrailingSlash) {
  auto listener = CreateUnixListener(dir_ + "/", "");
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_TRUE(std::regex_match((*listener)->Path(), std::regex(dir_ + "/plugin[0-9]+")));
}

TEST_F(UnixListenerTest, GroupByNumberOrNameSetsGroupAndMode0660) {
  // An unprivileged process may give a file only to a group it belongs to, so the test uses its
  // own.
  const gid_t gid = ::getegid();
  const struct group* entry = ::getgrgid(gid);
  ASSERT_NE(entry, nullptr);
  // Both strings are built before the loop body runs, because entry points to static storage that
  // a later group lookup may overwrite.
  for (const std::string& group : {std::to_string(gid), std::string(entry->gr_name)}) {
    auto listener = CreateUnixListener(dir_, group);
    ASSERT_TRUE(listener) << group << ": " << listener.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat((*listener)->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid) << group;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << group;
  }
}

TEST_F(UnixListenerTest, GroupErrorsLeaveNothingBehind) {
  struct Case {
    std::string group;
    std::string want;
  };
  // Text made of digits is taken as a number and is not tried as a name. 4294967295 fits 32 bits
  // but equals (gid_t)-1, which chown reads as "leave unchanged", so it is refused. The
  // twenty-digit value does not fit even 64 bits.
  const Case cases[] = {
      {"cbp-no-such-group", R"(failed to find gid from "cbp-no-such-group": unknown group cbp-no-such-group)"},
      {"4294967295", R"(failed to parse "4294967295" group's gid as an integer: value out of range)"},
      {"99999999999999999999", R"(failed to parse "99999999999999999999" group's gid as an integer: value out of range)"},
  };
  for (const Case& c : cases) {
    auto listener = CreateUnixListener(dir_, c.group);
    ASSERT_FALSE(listener) << c.group;
    EXPECT_EQ(listener.error().Text(), c.want);
    EXPECT_EQ(EntriesInDir(), 0u) << c.group;
  }
}

TEST_F(UnixListenerTest, MissingDirectoryNamesThePath) {
  auto listener = CreateUnixListener(dir_ + "/missing", "");
  ASSERT_FALSE(listener);
  // The random number sits in the middle of the message, so only the text before and after it is
  // checked.
  EXPECT_EQ(listener.error().Text().rfind("open " + dir_ + "/missing/plugin", 0), 0u)
      << listener.error().Text();
  EXPECT_NE(listener.error().Text().find(": no such file or directory"), std::string::npos);
}

TEST_F(UnixListenerTest, TooLongPathIsAnError) {
  // The directory alone takes 24 + 1 + 100 = 125 characters, more than the 108 bytes of sun_path
  // on Linux, while 100 is still a legal length for one directory name.
  const std::string deep = dir_ + "/" + std::string(100, 'd');
  ASSERT_TRUE(fs::create_directory(deep));
  auto listener = CreateUnixListener(deep, "");
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().Text().find("socket path too long"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(deep));
}

TEST(ResolveGroupTest, NumbersAreIdsNamesAreLookedUp) {
  EXPECT_EQ(ResolveGroup("0").value(), 0u);
  EXPECT_EQ(ResolveGroup("12345").value(), 12345u);
  // The name of group 0 is asked of the system because it differs between platforms.
  const struct group* root = ::getgrgid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(ResolveGroup(root->gr_name).value(), 0u);
  // A sign makes it a name, and no group has that name.
  EXPECT_FALSE(ResolveGroup("-5"));
}

}  // namespace
}  // namespace cbp
