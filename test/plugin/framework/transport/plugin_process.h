// Test helper: runs a plugin binary as the host would, with a chosen
// environment, and collects what it writes on its standard output and
// standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cbp::testing {

class PluginProcess {
 public:
  // Starts `binary` with exactly the variables of `env`.
  PluginProcess(const std::string& binary, const std::map<std::string, std::string>& env);
  // Kills the process if it still runs.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The first line of standard output (without "\n"), once it is complete;
  // nullopt if the output ends or `timeout` passes first.
  std::optional<std::string> HandshakeLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Everything written on standard output / standard error so far.
  std::string Stdout();
  std::string Stderr();

  // Waits until standard error contains `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the process to end and returns its exit status, or -1 when it
  // was ended by a signal, or nullopt after `timeout`. Once it returned a
  // status, all output is in Stdout and Stderr.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Drain(int fd, std::string* into);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = 0;
  std::mutex mu_;
  std::string stdout_;
  std::string stderr_;
  bool stdoutClosed_ = false;
  std::thread outReader_;
  std::thread errReader_;
};

// The fields of a handshake line.
std::vector<std::string> SplitFields(const std::string& line);

}  // namespace cbp::testing
