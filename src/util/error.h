// Errors returned by value, with an optional recorded call stack.
//
// An Error is a cheap handle (one shared pointer) to an immutable layer. A
// layer holds its own text, an optional cause and, when it recorded one, the
// addresses of the call stack where it was made. Errors are never thrown
// across module boundaries; functions return Result<T> (std::expected).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/format.h"

namespace cbp {

// Most frames a recorded stack keeps.
inline constexpr std::size_t kMaxStackFrames = 32;

// One recorded frame: a return address into the function it names.
using StackFrameAddress = std::uintptr_t;

// The readable form of one recorded frame.
struct LocationInfo {
  std::string File;      // source path as recorded by the build; "unknown" when unresolved
  long long Line = 0;    // line number; -1 when the rendered line is not a number
  std::string Function;  // qualified function name; "unknown" when unresolved
  bool operator==(const LocationInfo&) const = default;
};

// Resolves one recorded frame to file, line and function.
LocationInfo GetFrameLocationInfo(StackFrameAddress frame);

// Parses the rendered form "function\n\tfile:line" into a LocationInfo.
// Exposed for tests of the fallbacks.
LocationInfo ParseRenderedFrame(std::string_view rendered);

class Error {
 public:
  // A new error whose text is `message`; records the caller's stack.
  [[gnu::noinline]] static Error New(std::string message);

  // `cause` wrapped with `message`: text "message: cause"; records a stack.
  [[gnu::noinline]] static Error Wrap(const Error& cause, std::string message);

  // `cause` with a stack recorded here; the text is unchanged.
  [[gnu::noinline]] static Error WithStack(const Error& cause);

  // `cause` annotated with `message`: text "message: cause"; no stack.
  static Error WithMessage(const Error& cause, std::string message);

  // The full text: this layer's message, then ": " and the cause's text.
  const std::string& Text() const;

  // The message of this layer alone (empty for a stack-only layer).
  const std::string& Message() const;

  // The wrapped cause, or nullptr for an innermost error.
  const Error* Cause() const;

  // Whether this (outermost) layer recorded a stack.
  bool HasStack() const;

  // The stack recorded by this layer, innermost frame first; empty if none.
  const std::vector<StackFrameAddress>& Stack() const;

  // The innermost layer in the cause chain that recorded a stack, or nullptr.
  const Error* InnermostWithStack() const;

  // This error with `code` attached: the same text, cause and stack, in a
  // layer whose Code() is `code`. Codes let callers tell kinds of failure
  // apart (an API answer's HTTP status, say) without matching texts.
  Error WithCode(int code) const;

  // The numeric code of this error: this layer's own, else the one its
  // cause carries (so Wrap and WithMessage keep an inner code); 0 when no
  // layer has one.
  int Code() const;

  // Errors compare equal when they are the same layer.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // Low-level construction used by the factories above and by code that
  // records its stack in a helper: `skip` frames above the caller are dropped.
  [[gnu::noinline]] static Error Make(std::string message, const Error* cause, bool record,
                                      int skip);

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The result of an operation that yields a T or fails.
template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing or fails.
using Status = std::expected<void, Error>;

// Shorthands for the failing side of a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Records the current call stack into `out`, skipping `skip` frames above
// the function that calls this; at most kMaxStackFrames frames.
[[gnu::noinline]] void CaptureStack(std::vector<StackFrameAddress>& out, int skip);

// A whole-stack text dump of the current thread, one frame per two lines.
std::string CurrentStackDump();

// Formatted constructors. They are always inlined so the stack recorded by
// the noinline core starts in the function that wrote the call.
template <typename... Args>
[[gnu::always_inline]] inline Error Errorf(const char* format, const Args&... args) {
  return Error::New(Sprintf(format, args...));
}

template <typename... Args>
[[gnu::always_inline]] inline Error Wrapf(const Error& cause, const char* format,
                                          const Args&... args) {
  return Error::Wrap(cause, Sprintf(format, args...));
}

// The exception being handled, as an error: "<context>: <what>" for a
// standard exception, "<context>: unknown exception" for any other value.
// Call it only inside a catch block.
Error CurrentExceptionError(std::string_view context);

// %v, %s and %q of an error print its full text.
inline std::string FormatText(const Error& e) { return e.Text(); }

}  // namespace cbp
