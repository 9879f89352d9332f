// Error values of the stack.
//
// An Error is a cheap, immutable, shareable handle to an error object; an
// empty handle means "no error". Errors form chains through Unwrap(), and
// are tested with Is() (identity of a sentinel, or the error's own Is rule)
// and As<T>() (the first error of the chain that is a T). Errors never travel
// as exceptions.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quic/internal/utils/expected.h"

namespace quic::utils {

class Error;

// Base of every error type. Derived types add their own fields.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The error's text.
  virtual std::string Text() const = 0;
  // The errors this one wraps, most specific first.
  virtual std::vector<Error> Unwrap() const;
  // Whether this error counts as `target` (beyond identity).
  virtual bool Is(const Error& target) const;
  virtual bool Timeout() const { return false; }
  virtual bool Temporary() const { return false; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> e) : e_(std::move(e)) {}

  explicit operator bool() const { return e_ != nullptr; }
  const ErrorBase* get() const { return e_.get(); }
  const ErrorBase* operator->() const { return e_.get(); }

  // The text of the error; "<nil>" for no error.
  std::string Text() const;
  bool Timeout() const { return e_ && e_->Timeout(); }
  bool Temporary() const { return e_ && e_->Temporary(); }

  // Identity: the same error object (how sentinels are compared).
  friend bool operator==(const Error& a, const Error& b) { return a.e_ == b.e_; }

  // The first error in the chain (this one included) of dynamic type T.
  template <class T>
  const T* As() const;

 private:
  std::shared_ptr<const ErrorBase> e_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// Walks err's chain depth first: true when an error is target itself or says
// that it Is target.
bool Is(const Error& err, const Error& target);

template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

namespace detail {
const ErrorBase* FindInChain(const Error& err, const ErrorBase* (*cast)(const ErrorBase*));
}

template <class T>
const T* Error::As() const {
  if (!e_) return nullptr;
  const ErrorBase* found = detail::FindInChain(
      *this, [](const ErrorBase* b) -> const ErrorBase* { return dynamic_cast<const T*>(b); });
  return static_cast<const T*>(found);
}

// Builds an error of type T from its constructor arguments.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with a fixed text. Each call makes a distinct error: keep
// sentinels in function-local statics and compare them with Is.
Error NewError(std::string text);

// A plain error with a formatted text.
[[gnu::format(printf, 1, 2)]] Error Errorf(const char* format, ...);

// An error with its own text that wraps `cause` (Is and As look through it).
Error Wrap(Error cause, std::string text);

// Standard sentinels.
// End of input at a boundary: "EOF".
const Error& ErrEOF();
// Input ended inside an element: "unexpected EOF".
const Error& ErrUnexpectedEOF();
// Operation on a closed connection: "use of closed network connection".
const Error& ErrNetClosed();

// A value or an error.
template <class T>
using Result = Expected<T, Error>;

}  // namespace quic::utils
