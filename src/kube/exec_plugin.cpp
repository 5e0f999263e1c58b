#include "kube/exec_plugin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kube/files.h"
#include "util/system_error.h"
#include "util/unique_fd.h"

extern char** environ;

namespace cbp::kube {
namespace {

// The environment of the plugin: ours, then the configured variables and the
// exec info; a later entry replaces an earlier one of the same name.
std::vector<std::string> PluginEnvironment(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto set = [&env](const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  };
  for (const auto& [name, value] : exec.Env) set(name, value);
  set("KUBERNETES_EXEC_INFO", ExecInfoJSON(exec, cluster));
  return env;
}

Error NotFound(const ExecConfig& exec) {
  std::string text = "exec: executable " + exec.Command + " not found";
  if (!exec.InstallHint.empty()) text += "\n\n" + exec.InstallHint;
  return Error::New(std::move(text));
}

}  // namespace

Result<ExecCredential> RunExecPlugin(const ExecConfig& exec, const ExecClusterInfo& cluster) {
  if (exec.APIVersion != kExecAPIVersionV1 && exec.APIVersion != kExecAPIVersionV1Beta1) {
    return Fail(Errorf("exec plugin: invalid apiVersion %q", exec.APIVersion));
  }
  if (exec.InteractiveMode == "Always") {
    return Fail(
        Errorf("exec plugin cannot support interactive mode: standard input is not a terminal"));
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(Errorf("exec: pipe: %s", ErrnoText(errno)));
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  // Nothing else of this process (sockets, files) reaches the plugin.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigmask(&attr, &noMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args;
  args.push_back(exec.Command);
  args.insert(args.end(), exec.Args.begin(), exec.Args.end());
  std::vector<char*> argv;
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
  if (rc != 0) {
    if (rc == ENOENT) return Fail(NotFound(exec));
    return Fail(
        Errorf("exec: executable %s could not be started: %s", exec.Command, ErrnoText(rc)));
  }
  writeEnd.Reset();

  std::string output;
  char buf[8192];
  int readErr = 0;
  while (true) {
    const ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = errno;
      break;
    }
    if (n == 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return Fail(Errorf("exec: waiting for %s: %s", exec.Command, ErrnoText(errno)));
  }
  if (WIFSIGNALED(status)) {
    return Fail(
        Errorf("exec: executable %s was killed by signal %d", exec.Command, WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(
        Errorf("exec: executable %s failed with exit code %d", exec.Command, WEXITSTATUS(status)));
  }
  if (readErr != 0) {
    return Fail(Errorf("exec: reading the output of %s: %s", exec.Command, ErrnoText(readErr)));
  }
  return ParseExecCredential(output, exec.APIVersion);
}

}  // namespace cbp::kube
