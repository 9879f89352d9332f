// Helpers for the wire-format tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "testing/hex.h"

namespace quic::wire::testutil {

// One piece of an encoding, and the error text expected when the input ends
// inside it (after 0 or more of its bytes, before its last).
struct Fragment {
  std::string hex;
  std::string err;
};

// Feeds every proper prefix of the concatenated fragments to `parse`, which
// returns the error text ("" for success), and checks the text of the
// fragment the prefix ends in; the whole encoding must parse cleanly.
inline void CheckEveryPrefix(const std::vector<Fragment>& fragments,
                             const std::function<std::string(std::span<const uint8_t>)>& parse) {
  std::vector<uint8_t> all;
  std::vector<size_t> ends;
  for (const Fragment& f : fragments) {
    std::vector<uint8_t> b = testing::FromHex(f.hex);
    all.insert(all.end(), b.begin(), b.end());
    ends.push_back(all.size());
  }
  size_t frag = 0;
  for (size_t p = 0; p < all.size(); ++p) {
    while (p >= ends[frag]) ++frag;
    // A copy of exactly p bytes, so that ASan sees any read past the end.
    std::vector<uint8_t> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(p));
    EXPECT_EQ(parse(prefix), fragments[frag].err) << "input cut after " << p << " bytes, inside fragment " << frag;
  }
  EXPECT_EQ(parse(all), "") << "the whole encoding";
}

}  // namespace quic::wire::testutil
