/*
 * Tests three bounded tables with explicit times or access order instead of sleeping. The ticket
 * store drops its oldest entry when full, the anti-replay set refuses new ones, and the session
 * cache drops the least recently used.
 */
#include "quic/internal/handshake/session_ticket_store.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/anti_replay.h"
#include "quic/internal/handshake/client_session_cache.h"

namespace quic::handshake {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SessionTicketStore, LookupExpiryAndBound) {
  sessionTicketStore store(2);
  const monotime::Time t0 = monotime::Time::FromNanos(3600'000'000'000);
  // Expires at t0 + 10s; the lookup at exactly that time below must already fail.
  store.Put(bytes("ticket-a"), {{bytes("plexora1a")}, true}, t0 + 10s, t0);
  auto a = store.Get(bytes("ticket-a"), t0 + 1s);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->earlyData);
  EXPECT_EQ(a->extra, std::vector<std::vector<uint8_t>>{bytes("plexora1a")});
  EXPECT_FALSE(store.Get(bytes("ticket-b"), t0).has_value());
  // Expired with its ticket.
  EXPECT_FALSE(store.Get(bytes("ticket-a"), t0 + 10s).has_value());
  // The oldest entry goes when the table is full.
  store.Put(bytes("ticket-b"), {{}, false}, t0 + 100s, t0 + 1s);
  // The table holds a and b, so this drops a although it has not expired by t0 + 2s.
  store.Put(bytes("ticket-c"), {{}, false}, t0 + 100s, t0 + 2s);
  // Now b is at the front and is dropped, leaving c and d.
  store.Put(bytes("ticket-d"), {{}, false}, t0 + 100s, t0 + 3s);
  EXPECT_LE(store.Len(), 2u);
  // b would have been valid until t0 + 100s, so its absence comes from the bound and not from
  // expiry.
  EXPECT_FALSE(store.Get(bytes("ticket-b"), t0 + 4s).has_value());
  EXPECT_TRUE(store.Get(bytes("ticket-d"), t0 + 4s).has_value());
}

TEST(AntiReplay, ReplayWithinTheWindowIsRefused) {
  antiReplay set(3);
  const std::time_t now = 1'700'000'000;
  const std::vector<uint8_t> k1 = bytes("hello-1"), k2 = bytes("hello-2");
  EXPECT_TRUE(set.Add(k1, now + 10, now));
  EXPECT_FALSE(set.Add(k1, now + 10, now + 5));  // a replay
  EXPECT_TRUE(set.Add(k2, now + 10, now + 5));
  // Expired entries make room again.
  EXPECT_TRUE(set.Add(k1, now + 30, now + 11));
}

// At now + 10 the set is full with a and b, and c is refused rather than displacing either, since
// forgetting a live entry would let it be replayed. At now + 11 both have expired and c fits.
TEST(AntiReplay, FullSetRefusesNewEntries) {
  antiReplay set(2);
  const std::time_t now = 1'700'000'000;
  EXPECT_TRUE(set.Add(bytes("a"), now + 10, now));
  EXPECT_TRUE(set.Add(bytes("b"), now + 10, now));
  EXPECT_FALSE(set.Add(bytes("c"), now + 10, now));
  EXPECT_TRUE(set.Add(bytes("c"), now + 20, now + 11));
}

TEST(ClientSessionCache, KeepsTheMostRecentSessions) {
  auto cache = NewLRUClientSessionCache(2);
  cache->Put("a", SessionState{bytes("1"), {}, true});
  cache->Put("b", SessionState{bytes("2"), {}, false});
  ASSERT_TRUE(cache->Get("a").has_value());  // a is now the most recent
  cache->Put("c", SessionState{bytes("3"), {}, false});
  // Without the Get above, a would have been the oldest and been dropped instead of b.
  EXPECT_FALSE(cache->Get("b").has_value());
  auto a = cache->Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->EarlyData);
  // Storing under an existing key replaces the session.
  cache->Put("a", SessionState{bytes("4"), {}, false});
  EXPECT_EQ(cache->Get("a")->data, bytes("4"));
}

}  // namespace
}  // namespace quic::handshake
