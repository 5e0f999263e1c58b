/*
 * Starts a plugin binary as a child process and collects its output for tests. The constructor
 * spawns the child with two pipes, and one thread per pipe appends what arrives to a string under
 * a shared mutex. The query methods poll those strings until a deadline, while Wait polls for the
 * exit and joins the readers. The destructor kills a child that has not been reaped, so a failing
 * test leaves no process behind.
 */
#include "plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace cbp::testing {

// The child gets exactly the variables in env and inherits none from the test process.
PluginProcess::PluginProcess(const std::string& binary,
                             const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 as
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envText is complete, since a growing vector may move its
  // strings.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    throw std::runtime_error("spawn " + binary);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now. If one stayed open, the readers would not see end
  // of file and the joins would hang.
  outReader_ = std::thread([this, fd = out[0]] { Drain(fd, &stdout_); });
  errReader_ = std::thread([this, fd = err[0]] { Drain(fd, &stderr_); });
}

PluginProcess::~PluginProcess() {
  // After a successful Wait the pid may belong to another process, so it must not be signalled
  // again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // Joining comes after the kill, because a reader ends when the write end of its pipe is closed.
  // Wait may already have joined it.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// The lock covers the append but not the blocking read, so the query methods are not held up by a
// silent child.
void PluginProcess::Drain(int fd, std::string* into) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Set after the last append, so whoever sees the flag under the lock also sees all of stdout.
  if (into == &stdout_) stdoutClosed_ = true;
}

// Returns the first line without its newline, or nothing on timeout or if stdout ends without one.
// The newline is looked for before the closed flag, so a line written just before exit still
// counts.
std::optional<std::string> PluginProcess::HandshakeLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto nl = stdout_.find('\n');
      if (nl != std::string::npos) return stdout_.substr(0, nl);
      if (stdoutClosed_) return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::string PluginProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_;
}

std::string PluginProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

// Searches everything received so far, so text that arrived before the call is found too.
bool PluginProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Gives the exit code, -1 if a signal ended the process, or nothing on timeout. Later calls return
// the stored status, as a child can be reaped only once. A zero timeout still checks once.
std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Everything the process wrote is in once its pipes are drained.
      outReader_.join();
      errReader_.join();
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Keeps empty fields: "a||b|" gives "a", "", "b" and "", and an empty line gives one empty field.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

}  // namespace cbp::testing
