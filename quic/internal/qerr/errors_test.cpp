/*
 * Checks the text and matching rules of the connection errors. Tables cover code names and the
 * optional parts of a transport error's text. Other tests build errors through MakeError or the
 * factory functions and compare them with utils::Is, which also looks through what Unwrap returns.
 * The last test ties the kinds together by requiring each to count as a closed connection.
 */
#include "quic/internal/qerr/errors.h"

#include <gtest/gtest.h>

namespace quic::qerr {
namespace {

TEST(TransportErrorCode, Names) {
  struct {
    TransportErrorCode code;
    const char* name;
  } cases[] = {
      {NoError, "NO_ERROR"},
      {FlowControlError, "FLOW_CONTROL_ERROR"},
      {ProtocolViolation, "PROTOCOL_VIOLATION"},
      {ApplicationErrorErrorCode, "APPLICATION_ERROR"},
      {AEADLimitReached, "AEAD_LIMIT_REACHED"},
      {NoViablePathError, "NO_VIABLE_PATH"},
      {0x100, "CRYPTO_ERROR 0x100"},
      {0x128, "CRYPTO_ERROR 0x128"},
      {0x1ff, "CRYPTO_ERROR 0x1ff"},
      {0x11, "unknown error code: 0x11"},
      {0x10011, "unknown error code: 0x11"},  // only the low 16 bits are shown
      {0x200, "unknown error code: 0x200"},
  };
  // The table includes both ends of the crypto range, 0x100 and 0x1ff, and the first code past it,
  // 0x200. CodeString returns a std::string, so EXPECT_EQ compares characters here.
  for (const auto& c : cases) EXPECT_EQ(CodeString(c.code), c.name) << c.code;
  EXPECT_TRUE(IsCryptoError(0x100));
  EXPECT_FALSE(IsCryptoError(0x200));
  EXPECT_EQ(CodeMessage(ProtocolViolation), "");
  // The wording comes from GnuTLS, so only its presence is checked. The last case of the next test
  // calls CodeMessage for the same reason.
  EXPECT_FALSE(CodeMessage(0x128).empty());
}

TEST(TransportError, Text) {
  struct {
    TransportError err;
    std::string text;
  } cases[] = {
      {TransportError(false, 0, ProtocolViolation, "x"), "PROTOCOL_VIOLATION (local): x"},
      {TransportError(false, 0x1e, ProtocolViolation, "x"), "PROTOCOL_VIOLATION (local) (frame type: 0x1e): x"},
      {TransportError(false, 8, FrameEncodingError, "EOF"), "FRAME_ENCODING_ERROR (local) (frame type: 0x8): EOF"},
      {TransportError(true, 0, NoError, ""), "NO_ERROR (remote)"},
      {TransportError(false, 0, InternalError, "", utils::NewError("cause text")), "INTERNAL_ERROR (local): cause text"},
      {TransportError(true, 0, 0x128, ""), "CRYPTO_ERROR 0x128 (remote): " + CodeMessage(0x128)},
  };
  // Between them the cases cover a frame type that is present or absent, and a message taken from
  // the error, the cause or the TLS alert. With NoError and no message the text ends after the
  // side, without a colon.
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text);
}

// Each variant differs from the first error in one respect: message, side or frame type. Only the
// message may differ without breaking the match.
TEST(TransportError, IsComparesCodeFrameTypeAndSide) {
  utils::Error a = utils::MakeError<TransportError>(false, 0, FlowControlError, "one");
  utils::Error b = utils::MakeError<TransportError>(false, 0, FlowControlError, "two");
  utils::Error remote = utils::MakeError<TransportError>(true, 0, FlowControlError, "one");
  utils::Error frame = utils::MakeError<TransportError>(false, 4, FlowControlError, "one");
  EXPECT_TRUE(utils::Is(a, b));
  EXPECT_FALSE(utils::Is(a, remote));
  EXPECT_FALSE(utils::Is(a, frame));
  // The same number, 0x3, in the application's code space is a different error, so the type must
  // count as well as the code.
  EXPECT_FALSE(utils::Is(a, utils::MakeError<ApplicationError>(false, FlowControlError, "")));
}

TEST(TransportError, CryptoErrorWrapsItsCause) {
  utils::Error cause = utils::NewError("bad certificate chain");
  utils::Error err = NewLocalCryptoError(42, cause);
  // As gives access to the concrete type behind the generic error handle, needed here to read its
  // fields.
  const auto* te = err.As<TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, 0x100u + 42);
  EXPECT_FALSE(te->Remote);
  // The cause is not a TransportError, so this match can't come from TransportError::Is; it is
  // found through Unwrap.
  EXPECT_TRUE(utils::Is(err, cause));
  // 42 is 0x2a, hence 0x12a. The factory sets no message, so the cause's text follows the colon in
  // place of the alert name.
  EXPECT_EQ(err.Text(), "CRYPTO_ERROR 0x12a (local): bad certificate chain");
}

TEST(ApplicationError, TextAndIs) {
  EXPECT_EQ(ApplicationError(false, 0, "").Text(), "Application error 0x0 (local)");
  EXPECT_EQ(ApplicationError(true, 0x42, "bye").Text(), "Application error 0x42 (remote): bye");
  utils::Error a = utils::MakeError<ApplicationError>(true, 7, "x");
  // The reason texts differ but code and side agree, which is enough to match. The next check
  // flips only the side.
  EXPECT_TRUE(utils::Is(a, utils::MakeError<ApplicationError>(true, 7, "y")));
  EXPECT_FALSE(utils::Is(a, utils::MakeError<ApplicationError>(false, 7, "x")));
}

TEST(ConnectionErrors, TextsAndTraits) {
  EXPECT_EQ(ErrIdleTimeout().Text(), "timeout: no recent network activity");
  EXPECT_TRUE(ErrIdleTimeout().Timeout());
  EXPECT_FALSE(ErrIdleTimeout().Temporary());
  EXPECT_EQ(ErrHandshakeTimeout().Text(), "timeout: handshake did not complete in time");
  EXPECT_TRUE(ErrHandshakeTimeout().Timeout());
  utils::Error reset = utils::MakeError<StatelessResetError>();
  EXPECT_EQ(reset.Text(), "received a stateless reset");
  EXPECT_FALSE(reset.Timeout());
  EXPECT_TRUE(reset.Temporary());
  // Two separately created resets match because the comparison looks only at the type.
  EXPECT_TRUE(utils::Is(reset, utils::MakeError<StatelessResetError>()));
  // Both report Timeout(), yet they must stay distinguishable, so a caller can tell an idle
  // connection from an unfinished handshake.
  EXPECT_FALSE(utils::Is(ErrIdleTimeout(), ErrHandshakeTimeout()));
  // The offered version has no name and so appears as hex, while the supported ones appear by
  // name.
  VersionNegotiationError vn({protocol::Version1, protocol::Version2}, {protocol::Version{0x1a2a3a4a}});
  EXPECT_EQ(vn.Text(), "no compatible QUIC version found (we support [v1 v2], server offered [0x1a2a3a4a])");
}

TEST(ConnectionErrors, EveryKindIsAClosedConnection) {
  const utils::Error all[] = {
      utils::MakeError<TransportError>(false, 0, InternalError, "x"),
      utils::MakeError<ApplicationError>(false, 1, "x"),
      ErrIdleTimeout(),
      ErrHandshakeTimeout(),
      utils::MakeError<StatelessResetError>(),
      utils::MakeError<VersionNegotiationError>(std::vector<protocol::Version>{}, std::vector<protocol::Version>{}),
  };
  // None of these types is the closed-connection error itself, so the match depends on Unwrap
  // returning it. A new kind of connection error belongs in this list.
  for (const utils::Error& e : all) EXPECT_TRUE(utils::Is(e, utils::ErrNetClosed())) << e;
}

}  // namespace
}  // namespace quic::qerr
