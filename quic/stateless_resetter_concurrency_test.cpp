// The one HMAC state of a resetter serves connection event loops, the
// server's run loop and the transport's send thread at once.
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "quic/stateless_resetter.h"

namespace quic {
namespace {

TEST(StatelessResetterConcurrency, ConcurrentCallersGetTheTokensOfTheirOwnIDs) {
  StatelessResetKey key;
  key.fill(0x5a);
  statelessResetter r(key);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Lengths 0 to 20 so that partial updates of the state would show.
        std::vector<uint8_t> b(static_cast<size_t>((t * kRounds + i) % 21), static_cast<uint8_t>(t * 31 + i));
        const auto c = protocol::ParseConnectionID(b);
        std::array<uint8_t, 32> digest{};
        if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), b.data(), b.size(), digest.data()) != 0) {
          ++mismatches;
          continue;
        }
        const auto token = r.GetStatelessResetToken(c);
        if (!std::equal(token.begin(), token.end(), digest.begin())) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quic
