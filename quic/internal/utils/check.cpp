#include "quic/internal/utils/check.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "quic/internal/utils/text.h"

namespace quic::utils {

void Fatal(std::string_view message) noexcept {
  std::string line(message);
  line.push_back('\n');
  // One write, so the message is never interleaved with another thread's line.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

void Fatalf(const char* format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  std::string message = VSprintf(format, ap);
  va_end(ap);
  Fatal(message);
}

}  // namespace quic::utils
