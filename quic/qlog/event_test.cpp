/*
 * Checks the trace events by encoding them to JSON text and comparing the result with literal
 * strings. The encode helper runs an event through jsonEncoder, which reports no errors, and
 * returns the text, so member order counts in the exact comparisons. Other tests cover the event
 * names, datagram identifiers, the fixed vocabularies and the recorder, where fakeRecorder keeps
 * the events it is handed.
 */
#include "quic/qlog/event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "quic/internal/utils/text.h"
#include "quic/qlog/types.h"

namespace quic::qlog {
namespace {

using namespace std::chrono_literals;

// Writes compact JSON, enough to compare encodings as text.
class jsonEncoder final : public qlogwriter::Encoder {
 public:
  void BeginObject() override { open('{'); }
  void EndObject() override { close('}'); }
  void BeginArray() override { open('['); }
  void EndArray() override { close(']'); }
  // Separates the member from the one before it, then sets afterKey_ so that the value that
  // follows gets no comma of its own.
  void Key(std::string_view key) override {
    comma();
    out += '"' + std::string(key) + "\":";
    afterKey_ = true;
  }
  // Nothing is escaped, so test strings must not contain quotes, backslashes or control
  // characters.
  void String(std::string_view v) override { value('"' + std::string(v) + '"'); }
  void Int(int64_t v) override { value(std::to_string(v)); }
  void Uint(uint64_t v) override { value(std::to_string(v)); }
  // %g drops trailing zeros, so 25.0 prints as 25 and 1.5 as 1.5, but from 1000000 on it switches
  // to exponent form.
  void Float(double v) override { value(utils::Sprintf("%g", v)); }
  void Bool(bool v) override { value(v ? "true" : "false"); }
  utils::Error Err() const override { return {}; }

  std::string out;

 private:
  // Uses up the flag left by Key, or else decides from the last character written: after { or [ no
  // comma is due, after a value or a closing bracket one is. String values end in a quote, so
  // their content cannot confuse the test.
  void comma() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!out.empty() && out.back() != '{' && out.back() != '[') out += ',';
  }
  void value(const std::string& v) {
    comma();
    out += v;
  }
  void open(char c) {
    comma();
    out += c;
  }
  void close(char c) { out += c; }
  bool afterKey_ = false;
};

// The default time is the clock's epoch and matters only to LossTimerUpdated, the one event that
// reads it. A failed encoding is reported but does not stop the test.
std::string encode(const qlogwriter::Event& e, EncodeTime t = EncodeTime{}) {
  jsonEncoder enc;
  EXPECT_FALSE(e.Encode(enc, t));
  return enc.out;
}

TEST(Qlog, EventNames) {
  ParametersSet restored;
  restored.Restore = true;
  struct {
    std::unique_ptr<qlogwriter::Event> event;
    std::string_view name;
  } cases[] = {
      {std::make_unique<StartedConnection>(), "transport:connection_started"},
      {std::make_unique<VersionInformation>(), "transport:version_information"},
      {std::make_unique<ConnectionClosed>(), "transport:connection_closed"},
      {std::make_unique<PacketSent>(), "transport:packet_sent"},
      {std::make_unique<PacketReceived>(), "transport:packet_received"},
      {std::make_unique<VersionNegotiationReceived>(), "transport:packet_received"},
      {std::make_unique<VersionNegotiationSent>(), "transport:packet_sent"},
      {std::make_unique<PacketBuffered>(), "transport:packet_buffered"},
      {std::make_unique<PacketDropped>(), "transport:packet_dropped"},
      {std::make_unique<MTUUpdated>(), "recovery:mtu_updated"},
      {std::make_unique<MetricsUpdated>(), "recovery:metrics_updated"},
      {std::make_unique<PTOCountUpdated>(), "recovery:metrics_updated"},
      {std::make_unique<PacketLost>(), "recovery:packet_lost"},
      {std::make_unique<SpuriousLoss>(), "recovery:spurious_loss"},
      {std::make_unique<KeyUpdated>(), "security:key_updated"},
      {std::make_unique<KeyDiscarded>(), "security:key_discarded"},
      {std::make_unique<ParametersSet>(), "transport:parameters_set"},
      {std::make_unique<ParametersSet>(restored), "transport:parameters_restored"},
      {std::make_unique<LossTimerUpdated>(), "recovery:loss_timer_updated"},
      {std::make_unique<CongestionStateUpdated>(), "recovery:congestion_state_updated"},
      {std::make_unique<ECNStateUpdated>(), "recovery:ecn_state_updated"},
      {std::make_unique<ALPNInformation>(), "transport:alpn_information"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event->Name(), c.name);
    // Every event encodes as one object, even with nothing set.
    const std::string s = encode(*c.event);
    // Must be fatal: front() and back() on an empty string are undefined.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front(), '{') << c.name;
    EXPECT_EQ(s.back(), '}') << c.name;
  }
}

TEST(Qlog, EncryptionLevelToPacketType) {
  EXPECT_EQ(EncryptionLevelToPacketType(protocol::EncryptionInitial), PacketTypeInitial);
  EXPECT_EQ(EncryptionLevelToPacketType(protocol::EncryptionHandshake), PacketTypeHandshake);
  EXPECT_EQ(EncryptionLevelToPacketType(protocol::Encryption0RTT).String(), "0RTT");
  EXPECT_EQ(EncryptionLevelToPacketType(protocol::Encryption1RTT).String(), "1RTT");
  // 7 is outside the known levels. The function is expected to end the process with this message,
  // which gtest observes in a child process.
  EXPECT_DEATH((void)EncryptionLevelToPacketType(static_cast<protocol::EncryptionLevel>(7)),
               "unknown encryption level: 7");
}

TEST(Qlog, DatagramIDIsCRC32) {
  const std::string check = "123456789";
  // The text 123456789 is the customary check input for CRC algorithms, and the expected value is
  // the published CRC-32 result for it.
  EXPECT_EQ(CalculateDatagramID(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0xcbf43926u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(CalculateDatagramID(abc), 0x352441c2u);
  // Empty input gives 0, the same value that the events treat as no identifier.
  EXPECT_EQ(CalculateDatagramID({}), 0u);
  // Any change of a byte changes the identifier.
  const uint8_t abd[] = {'a', 'b', 'd'};
  EXPECT_NE(CalculateDatagramID(abd), CalculateDatagramID(abc));
}

TEST(Qlog, VocabularyTextsAreCompileTimeOnly) {
  // Events hold views of static texts; runtime strings cannot sneak in.
  static_assert(!std::is_constructible_v<PacketType, std::string>);
  static_assert(!std::is_constructible_v<PacketType, std::string_view>);
  // Each vocabulary is a type of its own, so a drop reason cannot be stored where a packet type
  // belongs.
  static_assert(!std::is_convertible_v<PacketDropReason, PacketType>);
  EXPECT_EQ(CongestionStateRecovery.String(), "recovery");
  EXPECT_TRUE(PacketType().Empty());
  EXPECT_EQ(PacketDropUnknownConnectionID.String(), "unknown_connection_id");
  EXPECT_EQ(KeyTypeServer0RTT.String(), "server_0rtt_secret");
  EXPECT_EQ(static_cast<int>(KeyPhaseOne), 2);
}

class fakeRecorder final : public qlogwriter::Recorder {
 public:
  utils::Error Close() override { return {}; }
  void RecordEvent(std::unique_ptr<qlogwriter::Event> e) override { events.push_back(std::move(e)); }
  std::vector<std::unique_ptr<qlogwriter::Event>> events;
};

TEST(Qlog, RecordBuildsEventsOnlyWithARecorder) {
  int built = 0;
  auto make = [&built] {
    ++built;
    MTUUpdated e;
    e.Value = 1400;
    return e;
  };
  // With no recorder the callable must not run at all, which spares the cost of building the
  // event.
  qlogwriter::Record(nullptr, make);
  EXPECT_EQ(built, 0);

  fakeRecorder r;
  qlogwriter::Record(&r, make);
  // Record accepts a callable that returns the event by value or one that returns a unique_ptr;
  // this one does not touch built, so the count stays at 1.
  qlogwriter::Record(&r, [] { return std::make_unique<ALPNInformation>(); });
  EXPECT_EQ(built, 1);
  ASSERT_EQ(r.events.size(), 2u);
  const auto* mtu = dynamic_cast<const MTUUpdated*>(r.events[0].get());
  ASSERT_NE(mtu, nullptr);
  EXPECT_EQ(mtu->Value, 1400);
  EXPECT_NE(dynamic_cast<const ALPNInformation*>(r.events[1].get()), nullptr);
}

TEST(Qlog, PacketEventsOwnTheirData) {
  std::vector<uint8_t> packet = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3};
  PacketReceived e;
  e.Header.PacketType = PacketTypeInitial;
  e.Header.PacketNumber = 7;
  e.Header.Version = protocol::Version1;
  // The first four bytes become the connection ID and the remaining three the token, hence dcil 4
  // and token length 3 below.
  e.Header.DestConnectionID = protocol::ParseConnectionID(std::span(packet).first(4));
  e.Header.Token = Token{std::vector<uint8_t>(packet.begin() + 4, packet.end())};
  e.Raw = RawInfo{1200, 1100};
  e.DatagramID = CalculateDatagramID(packet);
  e.Frames = {CryptoFrame{0, 300}, StreamFrame{4, 10, 20, true}, DatagramFrame{50}};
  e.ECN = ECNCE;
  const std::string before = encode(e);
  std::fill(packet.begin(), packet.end(), 0);  // the buffer is reused
  EXPECT_EQ(encode(e), before);
  // The unset source ID still appears with length 0, while is_coalesced and trigger are missing
  // because they keep their defaults.
  EXPECT_EQ(before,
            "{\"header\":{\"packet_type\":\"initial\",\"packet_number\":7,\"version\":\"00000001\",\"scil\":0,"
            "\"scid\":\"\",\"dcil\":4,\"dcid\":\"deadbeef\",\"token\":{\"length\":3,\"fingerprint\":\"" +
                utils::SecretFingerprint(std::vector<uint8_t>{1, 2, 3}) + "\"}},"
            "\"raw\":{\"length\":1200,\"payload_length\":1100},\"datagram_id\":" +
                std::to_string(e.DatagramID) +
                ",\"frames\":[{\"frame_type\":\"crypto\",\"offset\":0,\"length\":300},"
                "{\"frame_type\":\"stream\",\"stream_id\":4,\"offset\":10,\"length\":20,\"fin\":true},"
                "{\"frame_type\":\"datagram\",\"length\":50}],\"ecn\":\"CE\"}");
}

TEST(Qlog, ParametersSetShowsTokensOnlyAsFingerprints) {
  const protocol::StatelessResetToken token = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                               0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  ParametersSet p;
  p.Initiator = InitiatorRemote;
  p.StatelessResetToken = token;
  p.MaxIdleTimeout = 30s;
  p.MaxAckDelay = 25ms;
  p.PreferredAddress = PreferredAddress{wire::IPv4AddrPort{{192, 0, 2, 1}, 443},
                                        wire::IPv6AddrPort{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443},
                                        protocol::ParseConnectionID(std::vector<uint8_t>{1, 2}), token};
  const std::string s = encode(p);
  // The same token is set in both places, so a single search for its hex form covers the top-level
  // member and the preferred address.
  EXPECT_EQ(s.find(utils::HexBytes(token)), std::string::npos) << s;
  EXPECT_NE(s.find("\"stateless_reset_token\":\"" + utils::SecretFingerprint(token) + "\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"initiator\":\"remote\""), std::string::npos) << s;
  // The trailing comma ends the number, so 300000 would not match.
  EXPECT_NE(s.find("\"max_idle_timeout\":30000,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"ip_v4\":\"192.0.2.1\",\"port_v4\":443,\"ip_v6\":\"2001:db8::1\",\"port_v6\":443"),
            std::string::npos)
      << s;
}

TEST(Qlog, EndpointAddressTexts) {
  // Builds an address from 16-bit groups, high byte first: 0x2001 becomes 0x20, 0x01. Eight groups
  // fill the 16 bytes; more would write past the end.
  auto v6 = [](std::initializer_list<uint16_t> groups) {
    wire::IPv6AddrPort a;
    size_t i = 0;
    for (uint16_t g : groups) {
      a.Addr[i++] = static_cast<uint8_t>(g >> 8);
      a.Addr[i++] = static_cast<uint8_t>(g);
    }
    a.Port = 1;
    return a;
  };
  // The longest run of at least two zero groups becomes ::, and the first run wins a tie, as in
  // 2001:db8::1:0:0:1. Only one run may be shortened, or the text would be ambiguous.
  struct {
    wire::IPv6AddrPort addr;
    const char* text;
  } cases[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {v6({0xfe80, 0, 0, 0, 0xabcd, 0, 0, 0}), "fe80::abcd:0:0:0"},
  };
  for (const auto& c : cases) {
    StartedConnection e;
    e.Local.IPv6 = c.addr;
    EXPECT_EQ(encode(e), std::string("{\"local\":{\"ip_v6\":\"") + c.text + "\",\"port_v6\":1},\"remote\":{}}");
  }
}

TEST(Qlog, TimesAndCodes) {
  // A nonzero event time shows that delta is relative: encoding the absolute deadline would give a
  // far larger number.
  const EncodeTime now = std::chrono::system_clock::time_point(1000h);
  LossTimerUpdated timer;
  timer.Type = LossTimerUpdateTypeSet;
  timer.TimerType = TimerTypePTO;
  timer.EncLevel = protocol::Encryption1RTT;
  timer.Time = now + 1500us;
  EXPECT_EQ(encode(timer, now),
            "{\"event_type\":\"set\",\"timer_type\":\"pto\",\"packet_number_space\":\"1RTT\",\"delta\":1.5}");

  ConnectionClosed closed;
  closed.Initiator = InitiatorLocal;
  closed.ConnectionError = qerr::FlowControlError;
  closed.Reason = "too much";
  EXPECT_EQ(encode(closed), "{\"owner\":\"local\",\"connection_code\":\"flow_control_error\",\"reason\":\"too much\"}");
  // 0x4242 has no name and is not a crypto error, so the number 16962 is expected. Reason keeps
  // its earlier text.
  closed.ConnectionError = 0x4242;
  closed.Trigger = ConnectionCloseTriggerIdleTimeout;
  EXPECT_EQ(encode(closed),
            "{\"owner\":\"local\",\"connection_code\":16962,\"reason\":\"too much\",\"trigger\":\"idle_timeout\"}");

  MetricsUpdated m;
  m.SmoothedRTT = 25ms;
  m.BytesInFlight = 1200;
  // The five other metrics stay unset and leave no trace in the text.
  EXPECT_EQ(encode(m), "{\"smoothed_rtt\":25,\"bytes_in_flight\":1200}");
}

}  // namespace
}  // namespace quic::qlog
