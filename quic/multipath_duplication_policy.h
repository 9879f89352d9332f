// Which 1-RTT packets a multipath connection sends again at once on other
// paths.
//
// A packet is a candidate when it carries a STREAM frame of a listed stream,
// a CRYPTO frame (when DuplicateCryptoFrames) or a RESET_STREAM frame (when
// DuplicateResets); the connection then sends copies on extra paths so that
// DuplicatePathCount paths carry it, the sending path included. A policy
// made with no settings is disabled and answers no to every question.
//
// The application builds the policy, puts it into its Config and may share
// it among connections; it is used only on connections with a multipath
// controller. Threads: every read takes the reader side of the policy's
// lock, every change the writer side, so connections on several event loops
// may read it while the application changes it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "quic/internal/protocol/protocol.h"

namespace quic {

class MultipathDuplicationPolicy {
 public:
  struct Settings {
    bool Enabled = false;
    // Streams whose STREAM frames make a packet a candidate (listed with
    // true).
    std::unordered_map<protocol::StreamID, bool> DuplicateStreams;
    bool DuplicateCryptoFrames = false;
    bool DuplicateResets = false;
    // Kept for the application; the stack does not read it.
    int64_t MaxDuplicates = 0;
    // Paths that carry a duplicated packet, the one it was sent on
    // included; below 2: no copies.
    int64_t DuplicatePathCount = 0;
  };

  MultipathDuplicationPolicy() = default;
  explicit MultipathDuplicationPolicy(Settings s) : s_(std::move(s)) {}
  MultipathDuplicationPolicy(const MultipathDuplicationPolicy&) = delete;
  MultipathDuplicationPolicy& operator=(const MultipathDuplicationPolicy&) = delete;

  bool IsEnabled() const;
  // Enabled and the stream is listed with true.
  bool ShouldDuplicateStream(protocol::StreamID id) const;
  // Enabled and DuplicateCryptoFrames.
  bool ShouldDuplicateCrypto() const;
  // Enabled and DuplicateResets.
  bool ShouldDuplicateReset() const;
  // DuplicatePathCount, whether enabled or not.
  int64_t GetDuplicatePathCount() const;
  int64_t GetMaxDuplicates() const;

  // Changes made by the application.
  void SetEnabled(bool enabled);
  void SetStreamDuplication(protocol::StreamID id, bool duplicate);
  void SetDuplicateCryptoFrames(bool duplicate);
  void SetDuplicateResets(bool duplicate);
  void SetMaxDuplicates(int64_t n);
  void SetDuplicatePathCount(int64_t n);

 private:
  mutable std::shared_mutex mu_;
  Settings s_;
};

}  // namespace quic
