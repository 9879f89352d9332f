/*
 * Implements plain and wrapping errors, the search through error chains and the shared sentinels.
 * Is() and FindInChain() walk depth first, testing an error before those it wraps and stopping at
 * the first match. What they can reach is decided by Unwrap(), which gives nothing for a plain
 * error and the cause for a wrapping one.
 */
#include "quic/internal/utils/error.h"

#include <cstdarg>
#include <ostream>

#include "quic/internal/utils/text.h"

namespace quic::utils {

std::vector<Error> ErrorBase::Unwrap() const { return {}; }
bool ErrorBase::Is(const Error&) const { return false; }

std::string Error::Text() const { return e_ ? e_->Text() : std::string("<nil>"); }

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

namespace {

class textError final : public ErrorBase {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Its text stands alone: the cause's text is not added, so a caller who wants it must put it in.
class wrapError final : public ErrorBase {
 public:
  wrapError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  Error cause_;
  std::string text_;
};

// Chains are short; the depth bound only guards against a cycle built by a
// faulty Unwrap.
constexpr int kMaxChainDepth = 64;

bool isRec(const Error& err, const Error& target, int depth) {
  // Depth starts at 0, so levels 0 to 64 are tested and anything deeper counts as no match.
  if (!err || depth > kMaxChainDepth) return false;
  if (err == target || err->Is(target)) return true;
  for (const Error& inner : err->Unwrap()) {
    if (isRec(inner, target, depth + 1)) return true;
  }
  return false;
}

const ErrorBase* findRec(const Error& err, const ErrorBase* (*cast)(const ErrorBase*), int depth) {
  if (!err || depth > kMaxChainDepth) return nullptr;
  // The result is a bare pointer that owns nothing. Unwrap() returns a temporary vector, so the
  // wrapping error must itself hold what it lists, as wrapError does.
  if (const ErrorBase* hit = cast(err.get())) return hit;
  for (const Error& inner : err->Unwrap()) {
    if (const ErrorBase* hit = findRec(inner, cast, depth + 1)) return hit;
  }
  return nullptr;
}

}  // namespace

namespace detail {
const ErrorBase* FindInChain(const Error& err, const ErrorBase* (*cast)(const ErrorBase*)) {
  return findRec(err, cast, 0);
}
}  // namespace detail

bool Is(const Error& err, const Error& target) {
  // No error matches only no error; isRec alone would return false for two empty handles.
  if (!target) return !err;
  return isRec(err, target, 0);
}

Error NewError(std::string text) { return MakeError<textError>(std::move(text)); }

Error Errorf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = VSprintf(format, ap);
  va_end(ap);
  return NewError(std::move(text));
}

Error Wrap(Error cause, std::string text) { return MakeError<wrapError>(std::move(cause), std::move(text)); }

const Error& ErrEOF() {
  // Built once, on the first call, since sentinels match by identity: another NewError("EOF")
  // would not equal it.
  static const Error e = NewError("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = NewError("unexpected EOF");
  return e;
}

const Error& ErrNetClosed() {
  static const Error e = NewError("use of closed network connection");
  return e;
}

}  // namespace quic::utils
