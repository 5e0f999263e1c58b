// Kubeconfig files: the bytes decoded as a kubeconfig, then, when every file
// it refers to lies in the scratch directory, loaded again from a file there
// and turned into a client configuration (context, user and cluster picked
// and checked).
//
// Files outside the scratch directory are not read: a path the fuzzer makes
// up could name a device or a pipe that never ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "kube/client_config.h"
#include "kube/kubeconfig_file.h"

namespace {

// A private directory for the one file each run writes; removed at exit.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/cbp-kubeconfig-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    file_ = dir_ + "/config";
  }
  ~Scratch() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& Dir() const { return dir_; }
  const std::string& File() const { return file_; }
  bool Write(std::string_view data) const {
    std::FILE* f = std::fopen(file_.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
  }

 private:
  std::string dir_, file_;
};

bool Inside(const std::string& path, const std::string& dir) {
  return path.empty() || path.starts_with(dir + "/");
}

// Whether loading `config` reads no file outside `dir`.
bool ReadsOnlyInside(const cbp::kube::Kubeconfig& config, const std::string& dir) {
  for (const auto& [name, cluster] : config.Clusters) {
    if (!Inside(cluster.CertificateAuthority, dir)) return false;
  }
  for (const auto& [name, user] : config.Users) {
    if (!Inside(user.TokenFile, dir) || !Inside(user.ClientCertificate, dir) ||
        !Inside(user.ClientKey, dir)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto config = cbp::kube::ParseKubeconfig(yaml, scratch.Dir());
  if (!config || scratch.Dir().empty() || !ReadsOnlyInside(*config, scratch.Dir())) return 0;
  if (!scratch.Write(yaml)) return 0;
  cbp::kube::LoadOptions options;
  options.ExplicitPath = scratch.File();
  (void)cbp::kube::LoadClientConfig(options);
  return 0;
}
