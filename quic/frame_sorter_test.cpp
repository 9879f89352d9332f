#include "quic/frame_sorter.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace quic {
namespace {

constexpr ByteCount kMax = protocol::MaxByteCount;

// Every stream byte has a fixed value, so overlapping pieces agree and any
// byte read can be checked against its offset.
uint8_t ByteAt(ByteCount off) { return static_cast<uint8_t>((off * 7 + off / 251 + 3) & 0xff); }

// Pieces whose buffers stay alive for the test, with a count of how often
// each callback ran.
class Pieces {
 public:
  struct Piece {
    std::vector<uint8_t> bytes;
    int done = 0;
  };
  Piece& Make(ByteCount offset, ByteCount len) {
    auto& p = pieces_.emplace_back();
    for (ByteCount i = 0; i < len; ++i) p.bytes.push_back(ByteAt(offset + i));
    return p;
  }
  utils::Error Push(frameSorter& s, ByteCount offset, ByteCount len) {
    Piece& p = Make(offset, len);
    return s.Push(p.bytes, offset, [&p] { ++p.done; });
  }
  int DoneCount() const {
    int n = 0;
    for (const Piece& p : pieces_) n += p.done;
    return n;
  }
  bool EachDoneAtMostOnce() const {
    for (const Piece& p : pieces_)
      if (p.done > 1) return false;
    return true;
  }
  bool EachDoneExactlyOnce() const {
    for (const Piece& p : pieces_)
      if (p.done != 1) return false;
    return true;
  }
  std::deque<Piece>& All() { return pieces_; }

 private:
  std::deque<Piece> pieces_;
};

std::vector<byteInterval> Gaps(const frameSorter& s) {
  std::vector<byteInterval> out;
  s.ForEachGap([&](const byteInterval& g) { out.push_back(g); });
  return out;
}

// Pops everything available; checks every byte against its offset.
ByteCount PopAll(frameSorter& s, std::vector<ByteCount>* pieceStarts = nullptr) {
  ByteCount n = 0;
  for (;;) {
    frameSorter::Popped p = s.Pop();
    if (p.Piece.Data.empty()) break;
    if (pieceStarts) pieceStarts->push_back(p.Offset);
    for (size_t i = 0; i < p.Piece.Data.size(); ++i) {
      EXPECT_EQ(p.Piece.Data[i], ByteAt(p.Offset + static_cast<ByteCount>(i))) << "offset " << p.Offset + i;
    }
    n += static_cast<ByteCount>(p.Piece.Data.size());
    p.Piece.Done();
  }
  return n;
}

TEST(FrameSorter, PopInOrder) {
  Pieces pc;  // outlives the sorter, whose destructor runs callbacks
  frameSorter s;
  EXPECT_FALSE(s.HasMoreData());
  ASSERT_FALSE(pc.Push(s, 0, 10));
  EXPECT_TRUE(s.HasMoreData());
  ASSERT_EQ(Gaps(s).size(), 1u);
  EXPECT_EQ(Gaps(s)[0].Start, 10);
  EXPECT_EQ(Gaps(s)[0].End, kMax);

  frameSorter::Popped p = s.Pop();
  EXPECT_EQ(p.Offset, 0);
  EXPECT_EQ(p.Piece.Data.size(), 10u);
  EXPECT_EQ(pc.DoneCount(), 0);  // the caller runs the callback
  p.Piece.Done();
  p.Piece.Done();
  EXPECT_EQ(pc.DoneCount(), 1);

  frameSorter::Popped none = s.Pop();
  EXPECT_EQ(none.Offset, 10);
  EXPECT_TRUE(none.Piece.Data.empty());
  EXPECT_FALSE(s.HasMoreData());
}

struct PushStep {
  ByteCount offset;
  ByteCount len;
};

struct SorterCase {
  const char* name;
  std::vector<PushStep> pushes;
  std::vector<byteInterval> wantGaps;
  int wantDoneAfterPushes;  // callbacks run by the sorter during the pushes
  std::vector<ByteCount> wantPieceStarts;  // queued pieces, read back in order after filling [0, first gap)
};

class FrameSorterCases : public ::testing::TestWithParam<SorterCase> {};

TEST_P(FrameSorterCases, GapsCallbacksAndData) {
  const SorterCase& tc = GetParam();
  Pieces pc;  // outlives the sorter, whose destructor runs callbacks
  frameSorter s;
  for (const PushStep& p : tc.pushes) ASSERT_FALSE(pc.Push(s, p.offset, p.len));
  std::vector<byteInterval> gaps = Gaps(s);
  ASSERT_EQ(gaps.size(), tc.wantGaps.size());
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_EQ(gaps[i].Start, tc.wantGaps[i].Start) << "gap " << i;
    EXPECT_EQ(gaps[i].End, tc.wantGaps[i].End) << "gap " << i;
  }
  EXPECT_EQ(pc.DoneCount(), tc.wantDoneAfterPushes);
  EXPECT_TRUE(pc.EachDoneAtMostOnce());

  // Fill every gap but the last and read the whole stream back.
  for (size_t i = 0; i + 1 < gaps.size(); ++i) ASSERT_FALSE(pc.Push(s, gaps[i].Start, gaps[i].End - gaps[i].Start));
  std::vector<ByteCount> starts;
  EXPECT_EQ(PopAll(s, &starts), gaps.back().Start);
  if (!tc.wantPieceStarts.empty()) {
    // The original pieces, with the fillers between them.
    std::vector<ByteCount> kept;
    for (ByteCount st : starts) {
      for (ByteCount w : tc.wantPieceStarts)
        if (w == st) kept.push_back(st);
    }
    EXPECT_EQ(kept, tc.wantPieceStarts);
  }
  EXPECT_FALSE(s.HasMoreData());
  EXPECT_TRUE(pc.EachDoneExactlyOnce());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameSorterCases,
    ::testing::Values(
        SorterCase{"piece_at_start", {{0, 10}}, {{10, kMax}}, 0, {0}},
        SorterCase{"piece_inside_the_gap", {{5, 5}}, {{0, 5}, {10, kMax}}, 0, {5}},
        SorterCase{"same_piece_twice", {{5, 5}, {5, 5}}, {{0, 5}, {10, kMax}}, 1, {5}},
        SorterCase{"longer_piece_replaces_shorter", {{5, 5}, {5, 10}}, {{0, 5}, {15, kMax}}, 1, {5}},
        SorterCase{"shorter_piece_at_same_offset_is_duplicate", {{5, 10}, {5, 5}}, {{0, 5}, {15, kMax}}, 1, {5}},
        SorterCase{"piece_inside_queued_piece", {{0, 20}, {5, 10}}, {{20, kMax}}, 1, {0}},
        // The tail overlaps the queued piece: cut to [5,10), copied (small).
        SorterCase{"overlap_at_start_of_queued_small", {{10, 10}, {5, 10}}, {{0, 5}, {20, kMax}}, 1, {5, 10}},
        // Cut to [0,200): 200 bytes stay in the frame's buffer.
        SorterCase{"overlap_at_start_of_queued_large", {{200, 100}, {0, 250}}, {{300, kMax}}, 0, {0, 200}},
        // The front overlaps the queued piece: cut to [10,15), copied.
        SorterCase{"overlap_at_end_of_queued", {{0, 10}, {5, 10}}, {{15, kMax}}, 1, {0, 10}},
        SorterCase{"overlap_at_end_of_queued_large", {{0, 200}, {100, 300}}, {{400, kMax}}, 0, {0, 200}},
        SorterCase{"adjacent_pieces", {{0, 5}, {5, 5}, {10, 5}}, {{15, kMax}}, 0, {0, 5, 10}},
        SorterCase{"piece_filling_a_gap_exactly", {{0, 5}, {10, 5}, {5, 5}}, {{15, kMax}}, 0, {0, 5, 10}},
        // [5,45) replaces the three pieces between the gaps it spans.
        SorterCase{"piece_spanning_several_gaps", {{10, 5}, {20, 5}, {30, 5}, {5, 40}}, {{0, 5}, {45, kMax}}, 3, {5}},
        SorterCase{"piece_spanning_gaps_ending_inside_a_piece",
                   {{10, 5}, {20, 5}, {30, 10}},
                   {{0, 10}, {15, 20}, {25, 30}, {40, kMax}},
                   0,
                   {10, 20, 30}},
        SorterCase{"piece_spanning_gaps_ending_inside_a_piece_then_cover",
                   {{10, 5}, {20, 5}, {30, 10}, {12, 23}},
                   {{0, 10}, {40, kMax}},
                   2,  // [20,25) replaced; the new piece, cut to [15,30), copied
                   {10, 15, 30}},
        SorterCase{"piece_starting_in_one_gap_ending_in_another", {{10, 10}, {5, 20}}, {{0, 5}, {25, kMax}}, 1, {5}},
        SorterCase{"empty_piece", {{3, 0}}, {{0, kMax}}, 1, {}},
        SorterCase{"duplicate_of_a_filled_range", {{0, 30}, {10, 10}}, {{30, kMax}}, 1, {0}}),
    [](const ::testing::TestParamInfo<SorterCase>& info) { return std::string(info.param.name); });

TEST(FrameSorter, DataBelowTheFirstGapIsDuplicate) {
  Pieces pc;  // outlives the sorter, whose destructor runs callbacks
  frameSorter s;
  ASSERT_FALSE(pc.Push(s, 0, 10));
  EXPECT_EQ(PopAll(s), 10);
  // Already read.
  ASSERT_FALSE(pc.Push(s, 0, 10));
  ASSERT_FALSE(pc.Push(s, 5, 5));
  EXPECT_EQ(pc.DoneCount(), 3);
  EXPECT_FALSE(s.HasMoreData());
  // Partly read: only the new bytes are kept.
  ASSERT_FALSE(pc.Push(s, 5, 10));
  EXPECT_EQ(PopAll(s), 5);
  EXPECT_EQ(s.ReadPos(), 15);
}

TEST(FrameSorter, SmallRemnantIsCopiedAndReleasesTheFrameAtOnce) {
  Pieces pc;  // outlives the sorter, whose destructor runs callbacks
  frameSorter s;
  ASSERT_FALSE(pc.Push(s, 10, 10));
  Pieces::Piece& p = pc.Make(5, 10);
  ASSERT_FALSE(s.Push(p.bytes, 5, [&p] { ++p.done; }));
  EXPECT_EQ(p.done, 1);
  // The queued copy no longer refers to the frame's buffer.
  std::fill(p.bytes.begin(), p.bytes.end(), 0);
  ASSERT_FALSE(pc.Push(s, 0, 5));
  EXPECT_EQ(PopAll(s), 20);
}

TEST(FrameSorter, GapLimit) {
  Pieces pc;  // outlives the sorter, whose destructor runs callbacks
  frameSorter s;
  // Piece k at offset 2k+1 leaves k+1 gaps.
  for (ByteCount k = 0; k < protocol::MaxStreamFrameSorterGaps - 1; ++k) {
    ASSERT_FALSE(pc.Push(s, 2 * k + 1, 1)) << k;
  }
  EXPECT_EQ(s.NumGaps(), static_cast<size_t>(protocol::MaxStreamFrameSorterGaps));
  // Extending a piece adds no gap.
  ASSERT_FALSE(pc.Push(s, 1, 1));
  utils::Error err = pc.Push(s, 10'000, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "too many gaps in received data");
  // The refused piece's buffer was released.
  EXPECT_EQ(pc.All().back().done, 1);
}

TEST(FrameSorter, DestructionReleasesQueuedPieces) {
  Pieces pc;
  {
    frameSorter s;
    ASSERT_FALSE(pc.Push(s, 0, 200));
    ASSERT_FALSE(pc.Push(s, 500, 200));
    ASSERT_FALSE(pc.Push(s, 300, 10));
  }
  EXPECT_TRUE(pc.EachDoneExactlyOnce());
}

// Random overlapping pieces in random order: the bytes come out once, in
// order and unchanged, and every callback runs exactly once.
TEST(FrameSorter, RandomReassembly) {
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const ByteCount total = 20'000;
    std::vector<PushStep> steps;
    for (ByteCount off = 0; off < total;) {
      const ByteCount len = std::min<ByteCount>(total - off, 1 + rng() % 1400);
      steps.push_back({off, len});
      // Overlapping retransmissions cut differently.
      if (rng() % 3 == 0) {
        const ByteCount o2 = off > 300 ? off - static_cast<ByteCount>(rng() % 300) : 0;
        steps.push_back({o2, std::min<ByteCount>(total - o2, 1 + rng() % 1400)});
      }
      off += len;
    }
    std::shuffle(steps.begin(), steps.end(), rng);
    Pieces pc;
    ByteCount read = 0;
    {
      frameSorter s;
      for (const PushStep& st : steps) {
        ASSERT_FALSE(pc.Push(s, st.offset, st.len));
        if (rng() % 2 == 0) read += PopAll(s);
      }
      read += PopAll(s);
      EXPECT_FALSE(s.HasMoreData());
      EXPECT_EQ(s.NumGaps(), 1u);
    }
    EXPECT_EQ(read, total);
    EXPECT_TRUE(pc.EachDoneExactlyOnce());
  }
}

}  // namespace
}  // namespace quic
