#include "util/error.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <algorithm>
#include <optional>

namespace cbp {

struct Error::Impl {
  std::string message;                    // this layer's own message
  std::string text;                       // full text: message, ": ", cause text
  std::optional<Error> cause;             // wrapped error, if any
  std::vector<StackFrameAddress> stack;   // recorded frames, innermost first
  bool hasStack = false;
  int code = 0;                           // this layer's code, else the cause's; 0: none
};

namespace {

// One symbolisation state for the whole process; libbacktrace's threaded
// mode lets every thread share it, so debug information is read once.
backtrace_state* SymbolState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

struct PcInfo {
  std::string file;
  int line = 0;
  std::string function;
};

// Every source-level frame at one address, innermost inlined call first;
// the last one is the function the machine code belongs to.
struct PcFrames {
  std::vector<PcInfo> frames;
  std::string symbol;  // demangled ELF symbol of the enclosing function
};

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

int OnPcInfo(void* data, uintptr_t /*pc*/, const char* file, int line, const char* function) {
  auto* info = static_cast<PcFrames*>(data);
  if (file == nullptr && function == nullptr) return 0;
  info->frames.push_back({file ? file : "", line, function ? Demangle(function) : ""});
  return 0;
}

void OnSymInfo(void* data, uintptr_t /*pc*/, const char* symname, uintptr_t /*symval*/,
               uintptr_t /*symsize*/) {
  auto* info = static_cast<PcFrames*>(data);
  if (symname != nullptr) info->symbol = Demangle(symname);
}

void OnError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

// Inlined helpers of the error machinery itself never name a frame.
bool IsMachinery(const std::string& file) {
  auto endsWith = [&](std::string_view tail) {
    return file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith("/util/error.h") || endsWith("/util/format.h");
}

// Resolves a return address: the call instruction lies one byte before it.
PcInfo Resolve(StackFrameAddress frame) {
  PcInfo info;
  backtrace_state* state = SymbolState();
  if (state == nullptr || frame == 0) return info;
  const uintptr_t pc = frame - 1;
  PcFrames found;
  backtrace_pcinfo(state, pc, OnPcInfo, OnError, &found);
  backtrace_syminfo(state, pc, OnSymInfo, OnError, &found);
  if (found.frames.empty()) {
    info.function = found.symbol;
    return info;
  }
  std::size_t pick = 0;
  while (pick + 1 < found.frames.size() && IsMachinery(found.frames[pick].file)) ++pick;
  info = found.frames[pick];
  // Debug information names the enclosing function briefly; its symbol
  // gives the qualified name.
  if (pick + 1 == found.frames.size() && !found.symbol.empty()) info.function = found.symbol;
  return info;
}

// The rendered form of one frame: function, newline, tab, file:line.
std::string RenderFrame(StackFrameAddress frame) {
  const PcInfo info = Resolve(frame);
  if (info.function.empty() && info.file.empty()) return "unknown\n\tunknown:0";
  std::string out = info.function.empty() ? "unknown" : info.function;
  out += "\n\t";
  out += info.file.empty() ? "unknown" : info.file;
  out += ':';
  out += std::to_string(info.line);
  return out;
}

}  // namespace

LocationInfo ParseRenderedFrame(std::string_view rendered) {
  LocationInfo loc;
  const std::size_t nl = rendered.find('\n');
  loc.Function = std::string(rendered.substr(0, nl));
  const std::size_t tab = rendered.rfind('\t');
  std::string_view place = tab == std::string_view::npos ? rendered : rendered.substr(tab + 1);
  const std::size_t colon = place.find(':');
  loc.File = std::string(place.substr(0, colon));
  loc.Line = -1;
  if (colon != std::string_view::npos) {
    std::string_view digits = place.substr(colon + 1);
    digits = digits.substr(0, digits.find(':'));
    if (!digits.empty() && digits.size() < 18) {
      long long v = 0;
      bool ok = true;
      std::size_t k = 0;
      bool neg = digits[0] == '-' || digits[0] == '+';
      if (neg) k = 1;
      if (k == digits.size()) ok = false;
      for (; k < digits.size() && ok; ++k) {
        if (digits[k] < '0' || digits[k] > '9') ok = false;
        else v = v * 10 + (digits[k] - '0');
      }
      if (ok) loc.Line = digits[0] == '-' ? -v : v;
    }
  }
  return loc;
}

LocationInfo GetFrameLocationInfo(StackFrameAddress frame) {
  return ParseRenderedFrame(RenderFrame(frame));
}

namespace {

// Collects return addresses while the unwinder walks the stack. The
// unwinder is called directly (not through the C library's backtrace, which
// sanitizers replace) so that frame 0 is always the function that asked.
struct Unwinding {
  StackFrameAddress* frames;
  int capacity;
  int count = 0;
  bool skippedSelf = false;  // the first frame reported is UnwindStack itself
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* arg) {
  auto* unwinding = static_cast<Unwinding*>(arg);
  if (!unwinding->skippedSelf) {
    unwinding->skippedSelf = true;
    return _URC_NO_REASON;
  }
  if (unwinding->count >= unwinding->capacity) return _URC_END_OF_STACK;
  const StackFrameAddress ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  unwinding->frames[unwinding->count++] = ip;
  return _URC_NO_REASON;
}

// Fills `frames` with the return addresses of the stack, frame 0 being the
// function that called this one. Returns how many were written.
[[gnu::noinline]] int UnwindStack(StackFrameAddress* frames, int capacity) {
  Unwinding unwinding{frames, capacity};
  _Unwind_Backtrace(OnUnwindFrame, &unwinding);
  return unwinding.count;
}

}  // namespace

void CaptureStack(std::vector<StackFrameAddress>& out, int skip) {
  // Frame 0 is this function; the caller's frame follows.
  constexpr int kRoom = static_cast<int>(kMaxStackFrames) + 16;
  StackFrameAddress buffer[kRoom];
  const int want = std::min(kRoom, static_cast<int>(kMaxStackFrames) + skip + 1);
  const int got = UnwindStack(buffer, want);
  out.clear();
  for (int k = 1 + skip; k < got && out.size() < kMaxStackFrames; ++k) out.push_back(buffer[k]);
}

std::string CurrentStackDump() {
  StackFrameAddress buffer[128];
  const int got = UnwindStack(buffer, 128);
  std::string out;
  for (int k = 1; k < got; ++k) {
    out += RenderFrame(buffer[k]);
    out += '\n';
  }
  return out;
}

Error Error::Make(std::string message, const Error* cause, bool record, int skip) {
  auto impl = std::make_shared<Impl>();
  if (cause != nullptr) {
    impl->cause = *cause;
    impl->code = cause->Code();
    impl->text = message.empty() ? cause->Text() : message + ": " + cause->Text();
  } else {
    impl->text = message;
  }
  impl->message = std::move(message);
  if (record) {
    // Frames above our caller: Make itself and the `skip` factory frames.
    CaptureStack(impl->stack, skip + 1);
    impl->hasStack = true;
  }
  return Error(std::move(impl));
}

Error CurrentExceptionError(std::string_view context) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error::New(Sprintf("%s: %s", context, e.what()));
  } catch (...) {
    return Error::New(Sprintf("%s: unknown exception", context));
  }
}

Error Error::New(std::string message) { return Make(std::move(message), nullptr, true, 1); }

Error Error::Wrap(const Error& cause, std::string message) {
  return Make(std::move(message), &cause, true, 1);
}

Error Error::WithStack(const Error& cause) { return Make(std::string(), &cause, true, 1); }

Error Error::WithMessage(const Error& cause, std::string message) {
  return Make(std::move(message), &cause, false, 0);
}

Error Error::WithCode(int code) const {
  auto impl = std::make_shared<Impl>(*impl_);
  // No code of its own: the layer shows its cause's, as any other layer does.
  impl->code = code != 0 ? code : (impl_->cause ? impl_->cause->Code() : 0);
  return Error(std::move(impl));
}

int Error::Code() const { return impl_->code; }

const std::string& Error::Text() const { return impl_->text; }
const std::string& Error::Message() const { return impl_->message; }
const Error* Error::Cause() const { return impl_->cause ? &*impl_->cause : nullptr; }
bool Error::HasStack() const { return impl_->hasStack; }
const std::vector<StackFrameAddress>& Error::Stack() const { return impl_->stack; }

const Error* Error::InnermostWithStack() const {
  const Error* found = nullptr;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->HasStack()) found = e;
  }
  return found;
}

}  // namespace cbp
