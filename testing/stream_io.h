// Reading a whole stream in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "quic/internal/utils/error.h"
#include "quic/stream.h"

namespace quic::testing {

// Reads s to its end, for at most `limit` (a read deadline). A failure
// other than the end goes to err; what arrived before it is returned.
inline std::vector<uint8_t> ReadAll(Stream& s, utils::Error& err,
                                    std::chrono::seconds limit = std::chrono::seconds(10)) {
  (void)s.SetReadDeadline(std::chrono::system_clock::now() + limit);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    const IOResult r = s.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
    if (r.Err) {
      if (!utils::Is(r.Err, utils::ErrEOF())) err = r.Err;
      return got;
    }
  }
}

}  // namespace quic::testing
