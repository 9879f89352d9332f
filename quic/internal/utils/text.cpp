/*
 * Turns numbers, bytes, durations and secrets into text, and reads boolean spellings. Formatted
 * output goes through VSprintf, which Sprintf wraps and SecretFingerprint reaches together with
 * HexBytes. FormatDuration fills a stack buffer from its end towards its start; fmtFrac and fmtInt
 * share its index w, the position of the first byte in use. No state is kept between calls.
 */
#include "quic/internal/utils/text.h"

#include <gnutls/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace quic::utils {

std::string VSprintf(const char* format, va_list ap) {
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  // This pass consumes a copy because ap is needed again for the second pass. n is the full length
  // without the terminator, even when the output was cut.
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // 255 characters still fit beside the terminator; at 256 the text is formatted again.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is for the terminator, which lands on the string's own closing null.
  std::vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VSprintf(format, ap);
  va_end(ap);
  return s;
}

std::string Hex(uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<size_t>(n));
}

std::string HexBytes(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 0x0f];
  }
  return out;
}

namespace {

// Writes the fraction of v / 10^prec into the end of buf (before *w),
// omitting trailing zeros and the decimal point when nothing is left, and
// returns v / 10^prec.
uint64_t fmtFrac(char* buf, int* w, uint64_t v, int prec) {
  // Stays false through the trailing zeros: 1500 with prec 3 skips two zeros, writes "5", then
  // ".", and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      --*w;
      buf[*w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    --*w;
    buf[*w] = '.';
  }
  return v;
}

void fmtInt(char* buf, int* w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    --*w;
    buf[*w] = '0';
    return;
  }
  while (v > 0) {
    --*w;
    buf[*w] = static_cast<char>(v % 10 + '0');
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  // Negating the unsigned value also works for INT64_MIN, giving 2^63.
  if (neg) u = -u;

  if (u < 1000000000ull) {
    // Below one second: a single unit, with a fraction.
    int prec = 0;
    --w;
    buf[w] = 's';
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ull) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ull) {
      // "µ" is two bytes in UTF-8.
      prec = 3;
      // Gives back the byte reserved for a one-letter prefix and takes two instead.
      ++w;
      w -= 2;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmtFrac(buf, &w, u, prec);
    fmtInt(buf, &w, u);
  } else {
    --w;
    buf[w] = 's';
    u = fmtFrac(buf, &w, u, 9);
    // 90 s writes "30" before the "s", then "m", then "1".
    fmtInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      --w;
      buf[w] = 'm';
      fmtInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        fmtInt(buf, &w, u);
      }
    }
  }
  if (neg) {
    --w;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

BoolParse ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return BoolParse::kTrue;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return BoolParse::kFalse;
  return BoolParse::kInvalid;
}

bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && ParseBool(v) == BoolParse::kTrue;
}

std::string SecretFingerprint(std::span<const uint8_t> secret) {
  uint8_t digest[32] = {};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, secret.data(), secret.size(), digest);
  // 4 of the 32 digest bytes are shown, as 8 hex digits.
  return Sprintf("%zu bytes, #%s", secret.size(), HexBytes(std::span<const uint8_t>(digest, 4)).c_str());
}

}  // namespace quic::utils
