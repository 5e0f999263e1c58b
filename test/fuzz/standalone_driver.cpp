// The main() of a fuzz target in builds without libFuzzer (GCC): it runs
// LLVMFuzzerTestOneInput on every file named on the command line (each file
// of a named directory, in name order) and then, with --mutations=N, on N
// deterministic mutants of each of them. A target that defines
// LLVMFuzzerCustomMutator gets its mutants from there; LLVMFuzzerMutate, the
// generic mutation, is provided here as libFuzzer provides it.
//
// Should an input crash the target, the driver names it (seed file, mutant
// number) and writes its bytes to ./fuzz-crash-input, so that it can be run
// again alone and kept in the corpus.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) __attribute__((weak));
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);
// Present when the binary runs under a sanitizer: called before it exits on a finding.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Input = std::vector<uint8_t>;

// Largest mutant; the seeds are far smaller.
constexpr std::size_t kMaxMutantSize = 64 * 1024;

std::mt19937 rng{20240501};

std::size_t Pick(std::size_t n) {
  return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Fragments that the parsers of this project treat specially: JSON and YAML
// structure, the selector operators, numbers at and past the integer
// limits, escapes of bad code points, bytes that are not UTF-8.
constexpr std::array<std::string_view, 44> kTokens = {
    "{",  "}",    "[",     "]",     "\"",   ":",  ",",     "null", "true", "false",
    "{}", "[]",   "\"\"",  "0",     "-1",   "0.5", "1e999", "1e308", "-0",
    "9223372036854775807", "9223372036854775808", "-9223372036854775809",
    "18446744073709551616", "\\u0000", "\\ud800", "\\", "\xff", "\xc0\x80",
    "\n",  "\n  ", "- ",   ": ",    "---",  "&a", "*a",   "!!binary", "~",
    "in", "notin", "!",    "=",     "==",   "(",  ")",
};

// The generic edits: bit flips, interesting bytes, tokens, deleted,
// repeated or swapped ranges, truncation.
std::size_t Mutate(uint8_t* data, std::size_t size, std::size_t maxSize) {
  Input in(data, data + size);
  for (std::size_t n = 1 + Pick(3); n > 0; --n) {
    const auto at = [&](std::size_t i) { return in.begin() + static_cast<long>(i); };
    switch (Pick(8)) {
      case 0:
        if (!in.empty()) in[Pick(in.size())] ^= static_cast<uint8_t>(1u << Pick(8));
        break;
      case 1:
        if (!in.empty()) in[Pick(in.size())] = static_cast<uint8_t>(rng());
        break;
      case 2:
      case 3: {
        const std::string_view token = kTokens[Pick(kTokens.size())];
        in.insert(at(Pick(in.size() + 1)), token.begin(), token.end());
        break;
      }
      case 4:
        if (!in.empty()) {
          const std::size_t from = Pick(in.size());
          const std::size_t len = 1 + Pick(std::min<std::size_t>(in.size() - from, 16));
          in.erase(at(from), at(from + len));
        }
        break;
      case 5:
        if (!in.empty()) {
          const std::size_t from = Pick(in.size());
          const std::size_t len = 1 + Pick(std::min<std::size_t>(in.size() - from, 64));
          const Input chunk(at(from), at(from + len));
          in.insert(at(Pick(in.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
      case 6:
        if (in.size() > 1) std::swap(in[Pick(in.size())], in[Pick(in.size())]);
        break;
      default:
        if (!in.empty()) in.resize(Pick(in.size()));
        break;
    }
  }
  if (in.size() > maxSize) in.resize(maxSize);
  std::copy(in.begin(), in.end(), data);
  return in.size();
}

// What runs now, for the crash report; fixed buffers so that a signal
// handler may use them.
char currentName[512];
const uint8_t* currentData = nullptr;
std::size_t currentSize = 0;

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Names the input that was running and keeps its bytes. Async-signal-safe.
void ReportCurrent() {
  static const char kHead[] = "\nfuzz driver: the input that failed: ";
  static const char kTail[] = " (its bytes are in ./fuzz-crash-input)\n";
  WriteAll(2, kHead, sizeof kHead - 1);
  WriteAll(2, currentName, ::strlen(currentName));
  WriteAll(2, kTail, sizeof kTail - 1);
  const int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, currentData, currentSize);
    ::close(fd);
  }
}

void OnFatalSignal(int sig) {
  ReportCurrent();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallCrashReport() {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa{};
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(ReportCurrent);
}

void Run(const std::string& name, const Input& in) {
  std::snprintf(currentName, sizeof currentName, "%s", name.c_str());
  currentData = in.data();
  currentSize = in.size();
  // A copy of exactly the input's size, so that a read past its end is seen
  // by AddressSanitizer as it would be under libFuzzer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size()]);
  std::copy(in.begin(), in.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), in.size());
}

bool ReadFile(const std::string& path, Input& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

struct Seed {
  std::string name;
  Input bytes;
};

bool Collect(const std::string& path, std::vector<Seed>& seeds) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    Seed seed{path, {}};
    if (!ReadFile(path, seed.bytes)) return false;
    seeds.push_back(std::move(seed));
    return true;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!Collect(path + "/" + name, seeds)) return false;
  }
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) {
  return Mutate(data, size, maxSize);
}

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "fuzzer";
  long mutations = 0;
  std::vector<Seed> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations = std::strtol(arg.c_str() + 12, nullptr, 10);
    } else if (!Collect(arg, seeds)) {
      std::fprintf(stderr, "%s: cannot read %s\n", self, arg.c_str());
      return 2;
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "usage: %s [--mutations=N] FILE_OR_DIR...\n", self);
    return 2;
  }
  InstallCrashReport();
  std::size_t runs = 0;
  Input buffer(kMaxMutantSize);
  for (const Seed& seed : seeds) {
    Run(seed.name, seed.bytes);
    ++runs;
    for (long m = 0; m < mutations; ++m) {
      const std::size_t size = std::min(seed.bytes.size(), buffer.size());
      std::copy_n(seed.bytes.begin(), size, buffer.begin());
      const std::size_t mutated =
          LLVMFuzzerCustomMutator != nullptr
              ? LLVMFuzzerCustomMutator(buffer.data(), size, buffer.size(),
                                        static_cast<unsigned>(rng()))
              : Mutate(buffer.data(), size, buffer.size());
      Run(seed.name + " mutant " + std::to_string(m + 1),
          Input(buffer.begin(), buffer.begin() + static_cast<long>(mutated)));
      ++runs;
    }
  }
  std::printf("%s: %zu inputs (%zu seeds, %ld mutants each) ran without a failure\n", self, runs,
              seeds.size(), mutations);
  return 0;
}
