/*
 * Renders a kubeconfig with one cluster, one user and one context as YAML and puts it in place in
 * a single step. The text goes to a temporary file beside the target, which is renamed over it
 * only after every byte is written and the file closed. A failure before the rename therefore
 * leaves an existing kubeconfig as it was, and the error paths after creation remove the temporary
 * file.
 */
#include "fake_apiserver/kubeconfig_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/base64.h"

namespace cbp::fake {
namespace {

// Names the cluster, the user and the context alike; the context and current-context refer to them
// by this name, so all must match.
constexpr const char* kEntryName = "fake-apiserver";

std::string Render(const KubeconfigContent& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "apiVersion" << YAML::Value << "v1";
  out << YAML::Key << "kind" << YAML::Value << "Config";
  out << YAML::Key << "clusters" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << kEntryName;
  out << YAML::Key << "cluster" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "server" << YAML::Value << c.server;
  if (!c.caPem.empty()) {
    out << YAML::Key << "certificate-authority-data" << YAML::Value << EncodeBase64(c.caPem);
  }
  out << YAML::EndMap << YAML::EndMap << YAML::EndSeq;

  out << YAML::Key << "users" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << kEntryName;
  out << YAML::Key << "user" << YAML::Value << YAML::BeginMap;
  if (!c.token.empty()) {
    // Quoted so that a token such as 12345 or true is still read as a string.
    out << YAML::Key << "token" << YAML::Value << YAML::DoubleQuoted << c.token;
  }
  if (!c.clientCertPem.empty()) {
    out << YAML::Key << "client-certificate-data" << YAML::Value << EncodeBase64(c.clientCertPem);
    out << YAML::Key << "client-key-data" << YAML::Value << EncodeBase64(c.clientKeyPem);
  }
  out << YAML::EndMap << YAML::EndMap << YAML::EndSeq;

  out << YAML::Key << "contexts" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << kEntryName;
  out << YAML::Key << "context" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "cluster" << YAML::Value << kEntryName;
  out << YAML::Key << "user" << YAML::Value << kEntryName;
  if (!c.ns.empty()) out << YAML::Key << "namespace" << YAML::Value << c.ns;
  out << YAML::EndMap << YAML::EndMap << YAML::EndSeq;
  out << YAML::Key << "current-context" << YAML::Value << kEntryName;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

}  // namespace

Status WriteKubeconfigFile(const std::string& path, const KubeconfigContent& content) {
  static std::atomic<int> counter{0};
  const std::string text = Render(content);
  // The process id and the counter keep concurrent writers apart: process 41 writing "config"
  // first uses "config.tmp-41-0". Staying in the target's directory keeps the rename within one
  // directory.
  const std::string tmp = Sprintf("%s.tmp-%d-%d", path, static_cast<int>(getpid()), counter++);
  // O_EXCL refuses a file that already exists, and mode 0600 applies from creation, before any
  // token or key is written.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("cannot create %q: %s", tmp, std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Errorf("cannot write %q: %s", tmp, std::strerror(err)));
    }
    // A write may take only part of the text; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write error, and then the rename is not tried.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("cannot write %q: %s", path, std::strerror(err)));
  }
  return {};
}

}  // namespace cbp::fake
