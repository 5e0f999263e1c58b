/*
 * Runs a credential plugin as a child process, collects what it prints within limits and returns
 * the parsed credential. RunExecPluginWithin checks the settings, spawns the child on two pipes,
 * polls until both close and the child exits, passes on its standard error, and then judges the
 * exit status before parsing. Once the child is started, a reason to give up is stored in `stop`
 * instead of being returned, so that the kill and the final wait still happen. The state kept
 * between runs is the standard error receiver, guarded by receiverMu.
 */
#include "kube/exec_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kube/files.h"
#include "util/cancellation.h"
#include "util/system_error.h"
#include "util/unique_fd.h"

extern char** environ;

namespace cbp::kube {
namespace {

// The environment of the plugin: ours, then the configured variables and the
// exec info; a later entry replaces an earlier one of the same name.
std::vector<std::string> PluginEnvironment(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  std::vector<std::string> env;
  // `environ` itself may be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto set = [&env](const std::string& name, const std::string& value) {
    // The "=" keeps a variable like PATH from also removing PATH_EXTRA.
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  };
  // KUBERNETES_EXEC_INFO is set after this loop, so a configured variable of that name cannot
  // replace it.
  for (const auto& [name, value] : exec.Env) set(name, value);
  set("KUBERNETES_EXEC_INFO", ExecInfoJson(exec, cluster));
  return env;
}

// Guards the receiver while it is replaced and while it is called; hold it for as long as the
// reference from Receiver() is used.
std::mutex receiverMu;
ExecStderrReceiver& Receiver() {
  static ExecStderrReceiver receiver;
  return receiver;
}

Error NotFound(const ExecConfig& exec) {
  std::string text = "exec: executable " + exec.Command + " not found";
  if (!exec.InstallHint.empty()) text += "\n\n" + exec.InstallHint;
  return Error::New(std::move(text));
}

// Ends a plugin that must not go on: the whole process group, so that
// children it started cannot keep its pipes open.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

void SetExecStderrReceiver(ExecStderrReceiver receiver) {
  // Waits for a receiver call in progress, so the old receiver is no longer running when this
  // returns.
  std::lock_guard<std::mutex> lock(receiverMu);
  Receiver() = std::move(receiver);
}

Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  return RunExecPluginWithin(exec, cluster, ExecRunLimits{});
}

Result<ExecCredential> RunExecPluginWithin(const ExecConfig& exec, const ExecClusterInfo& cluster,
                                           const ExecRunLimits& limits) {
  if (exec.APIVersion != kExecAPIVersionV1 && exec.APIVersion != kExecAPIVersionV1Beta1) {
    return Fail(Errorf("exec plugin: invalid apiVersion %q", exec.APIVersion));
  }
  // Standard input is /dev/null below, so a plugin that insists on a terminal is refused before
  // anything starts.
  if (exec.InteractiveMode == "Always") {
    return Fail(
        Errorf("exec plugin cannot support interactive mode: standard input is not a terminal"));
  }

  int pipeFds[2];
  // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile; a
  // stray copy of a write end would hold back the end of the output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(Errorf("exec: pipe: %s", ErrnoText(errno)));
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(Errorf("exec: pipe: %s", ErrnoText(errno)));
  UniqueFd errRead(pipeFds[0]);
  UniqueFd errWrite(pipeFds[1]);

  // The child performs these actions in the order added. The close-from step must stay last,
  // because the dup2 steps still need the original pipe descriptors, which it closes.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
  // Nothing else of this process (sockets, files) reaches the plugin.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored and blocked signals are inherited across exec. SIGPIPE goes back to its default and
  // the mask is emptied, so this process's signal setup does not change how the plugin behaves.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigmask(&attr, &noMask);
  // Group 0 makes the child's pid its group id, which is what lets KillGroup address the group as
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, killed whole
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args;
  args.push_back(exec.Command);
  args.insert(args.end(), exec.Args.begin(), exec.Args.end());
  std::vector<char*> argv;
  // The pointers refer into `args`, which must not change until the spawn; the same holds for
  // `env` and `envp`.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = PluginEnvironment(exec, cluster);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // A command without "/" is looked up in this process's PATH.
  const int rc =
      ::posix_spawnp(&pid, exec.Command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    if (rc == ENOENT) return Fail(NotFound(exec));
    return Fail(
        Errorf("exec: executable %s could not be started: %s", exec.Command, ErrnoText(rc)));
  }
  // While this process holds a write end, reading never reaches the end of the pipe, so both must
  // be closed before the loop.
  writeEnd.Reset();
  errWrite.Reset();

  // Read both pipes until they close and the plugin exits, within the
  // limits; a reason to stop kills the plugin.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string output, errText;
  std::optional<Error> stop;
  int status = 0;
  bool exited = false;
  int readErr = 0;
  UniqueFd* open[2] = {&readEnd, &errRead};
  while (!stop) {
    // The exit is looked for after both pipes have closed, so output still in a pipe is not lost.
    // A child of the plugin that keeps a pipe open therefore prolongs the run, up to the deadline.
    if (!*open[0] && !*open[1]) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exited = true;
        break;
      }
      if (done < 0 && errno != EINTR) {
        stop = Errorf("exec: waiting for %s: %s", exec.Command, ErrnoText(errno));
        break;
      }
    }
    if (CancellationScope::Cancelled()) {
      stop = Errorf("exec: executable %s was stopped: the call was cancelled by its caller",
                    exec.Command);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one counts as expired.
    if (left.count() <= 0) {
      const long long ms = limits.timeout.count();
      // A limit of 60000 ms reads "60s", one of 1500 ms reads "1500ms".
      stop = Errorf("exec: executable %s did not finish within %s", exec.Command,
                    ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
      break;
    }
    pollfd fds[2];
    int n = 0;
    for (UniqueFd* f : open) {
      if (*f) fds[n++] = pollfd{f->Get(), POLLIN, 0};
    }
    // Waiting at most 100 ms at a time lets the loop notice a cancellation soon, even when the
    // plugin is silent.
    const int wait = static_cast<int>(std::min<long long>(left.count(), 100));
    if (n == 0) {
      ::poll(nullptr, 0, std::min(wait, 10));  // both closed: wait for the exit
      continue;
    }
    if (::poll(fds, n, wait) < 0) {
      if (errno == EINTR) continue;
      stop = Errorf("exec: poll: %s", ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up or error also sets revents without POLLIN; the read below then tells which it
      // was.
      if (fds[i].revents == 0) continue;
      const bool isOut = fds[i].fd == readEnd.Get();
      char buf[8192];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // A failed read of standard output is kept for later, after the exit status is judged; one
        // on standard error just ends that stream.
        if (isOut) readErr = errno;
        (isOut ? readEnd : errRead).Reset();
        continue;
      }
      if (got == 0) {
        (isOut ? readEnd : errRead).Reset();
        continue;
      }
      if (isOut) {
        output.append(buf, static_cast<std::size_t>(got));
        // Tested after appending, so output of exactly the limit passes and the string can exceed
        // it by at most one buffer.
        if (output.size() > limits.maxOutput) {
          stop = Errorf("exec: the output of executable %s exceeds %d bytes", exec.Command,
                        static_cast<long long>(limits.maxOutput));
        }
      } else if (errText.size() < limits.maxStderr) {
        // With 16000 of 16384 bytes kept, a read of 8192 adds 384. Reading goes on beyond the
        // limit so that the plugin does not block on a full pipe.
        errText.append(buf, std::min(static_cast<std::size_t>(got), limits.maxStderr - errText.size()));
      }
    }
  }
  // Reached without an exit when `stop` was set. The wait collects the killed child, which would
  // otherwise remain as a zombie, and is repeated when a signal interrupts it.
  if (!exited) {
    KillGroup(pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Done before the failures below return, so the text of a failed run is delivered too. The
  // receiver runs under the lock: it must not call SetExecStderrReceiver or run a plugin itself,
  // or it could deadlock.
  if (!errText.empty()) {
    std::lock_guard<std::mutex> lock(receiverMu);
    if (Receiver()) Receiver()(exec.Command, errText);
  }
  // Comes first because a plugin killed above would otherwise be reported as ended by signal 9.
  if (stop) return Fail(*stop);
  if (WIFSIGNALED(status)) {
    return Fail(
        Errorf("exec: executable %s was killed by signal %d", exec.Command, WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(
        Errorf("exec: executable %s failed with exit code %d", exec.Command, WEXITSTATUS(status)));
  }
  // Output cut short by a read error must not reach the parser, even if the plugin exited with 0.
  if (readErr != 0) {
    return Fail(Errorf("exec: reading the output of %s: %s", exec.Command, ErrnoText(readErr)));
  }
  return ParseExecCredential(output, exec.APIVersion);
}

}  // namespace cbp::kube
