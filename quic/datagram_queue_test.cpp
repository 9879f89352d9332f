/*
 * Checks that a full receive queue drops and logs the next payload, and that an empty send side
 * peeks null but dies on Pop.
 */
#include "quic/datagram_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quic {
namespace {

// ctx is the vector given to NewLogger, which must outlive the logger.
void Capture(void* ctx, std::string_view line) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); }

TEST(DatagramQueue, KeepsAtMost128ReceivedPayloads) {
  std::vector<std::string> lines;
  datagramQueue q(nullptr, utils::NewLogger(utils::LogLevelDebug, "", Capture, &lines));
  for (size_t i = 0; i < maxDatagramRcvQueueLen; ++i) q.HandleDatagramFrame(wire::DatagramFrame(true, {1, 2, 3}));
  EXPECT_EQ(q.NumReceived(), 128u);
  EXPECT_TRUE(lines.empty());
  // Payload 129 has its own size, 77, so the logged line can only mean this frame.
  q.HandleDatagramFrame(wire::DatagramFrame(true, std::vector<uint8_t>(77, 9)));
  EXPECT_EQ(q.NumReceived(), 128u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Discarding received DATAGRAM frame (77 bytes payload)"), std::string::npos) << lines[0];
}

TEST(DatagramQueue, EmptySendSide) {
  datagramQueue q(nullptr, nullptr);
  EXPECT_EQ(q.Peek(), nullptr);
  q.CloseWithError(utils::NewError("closed"));
  EXPECT_EQ(q.Peek(), nullptr);
  EXPECT_DEATH(q.Pop(), "ringbuffer: pop from an empty queue");
}

}  // namespace
}  // namespace quic
