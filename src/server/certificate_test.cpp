/*
 * Checks the certificate functions by reading their results back: the PEM text is parsed again
 * with GnuTLS and its fields are compared, and written files are read from disk. importPEM and
 * dnField serve the certificate tests, TempDir and readFile the file test. The tests share no
 * state, so they can run in any order.
 */
#include "src/server/certificate.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quic/internal/handshake/gnutls_handles.h"

namespace server {
namespace {

using quic::handshake::X509Certificate;

// The raw handle goes into its owner right after init, before the import can fail. Failures are
// recorded with EXPECT because the ASSERT macros return without a value, which a function with a
// result cannot do.
X509Certificate importPEM(const std::string& pem) {
  gnutls_x509_crt_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
  X509Certificate crt(raw);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
  EXPECT_EQ(gnutls_x509_crt_import(raw, &d, GNUTLS_X509_FMT_PEM), 0);
  return crt;
}

// n goes in as the buffer's size and comes out as the length of the name. A failed lookup gives an
// empty string, which then fails the caller's comparison with the host name.
std::string dnField(gnutls_x509_crt_t c, bool issuer) {
  std::array<char, 256> buf{};
  size_t n = buf.size();
  const int rc = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf.data(), &n)
                        : gnutls_x509_crt_get_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf.data(), &n);
  return rc == 0 ? std::string(buf.data(), n) : std::string();
}

TEST(ServerCertificate, SplitHostsDropsBlanksAndEmptyEntries) {
  EXPECT_EQ(splitHosts("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
  // The commas cut this into five pieces: two with blanks to trim, "::1 " with one behind it, and
  // two that are empty and dropped, so three entries remain in their order.
  EXPECT_EQ(splitHosts(" localhost , 127.0.0.1,,::1 ,"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_TRUE(splitHosts(" , ").empty());
}

TEST(ServerCertificate, SelfSignedForEveryHost) {
  const auto now = std::chrono::system_clock::now();
  auto made = makeSelfSignedCert({"localhost", "127.0.0.1", "::1", "example.test"}, now);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string& pem = made->pem;
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // The first block's "BEGIN CERTIFICATE" starts at offset 5, after the five dashes, so a search
  // from 6 can match only a second block.
  EXPECT_EQ(pem.find("BEGIN CERTIFICATE", 6), std::string::npos) << "one block";
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);

  X509Certificate crt = importPEM(pem);
  gnutls_x509_crt_t c = crt.get();
  EXPECT_EQ(gnutls_x509_crt_get_version(c), 3);
  std::array<unsigned char, 20> serial{};
  size_t serialLen = serial.size();
  ASSERT_EQ(gnutls_x509_crt_get_serial(c, serial.data(), &serialLen), 0);
  EXPECT_EQ(serialLen, 1u);
  EXPECT_EQ(serial[0], 1);
  EXPECT_EQ(dnField(c, false), "localhost");
  EXPECT_EQ(dnField(c, true), "localhost");
  // X.509 times have whole seconds, so `now` is reduced to a time_t before the bounds are
  // compared: 3600 seconds back for the start, 365 days of 86400 seconds ahead for the end.
  const time_t t = std::chrono::system_clock::to_time_t(now);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(c), t - 3600);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(c), t + 365 * 24 * 3600);

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(c, &bits), GNUTLS_PK_RSA);
  EXPECT_EQ(bits, 2048u);
  unsigned ca = 0;
  EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(c, &ca, nullptr, nullptr), 1);
  EXPECT_EQ(ca, 1u);
  unsigned usage = 0;
  ASSERT_EQ(gnutls_x509_crt_get_key_usage(c, &usage, nullptr), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN));
  std::array<char, 64> oid{};
  size_t oidLen = oid.size();
  ASSERT_EQ(gnutls_x509_crt_get_key_purpose_oid(c, 0, oid.data(), &oidLen, nullptr), 0);
  EXPECT_STREQ(oid.data(), GNUTLS_KP_TLS_WWW_SERVER);

  struct san {
    int type;
    std::string value;
  };
  std::vector<san> sans;
  // The number of names is not asked for: the index runs until GnuTLS answers with a negative
  // code, and the order of the entries is that of the hosts passed in.
  for (unsigned i = 0;; ++i) {
    std::array<char, 256> buf{};
    size_t n = buf.size();
    const int type = gnutls_x509_crt_get_subject_alt_name(c, i, buf.data(), &n, nullptr);
    if (type < 0) break;
    sans.push_back({type, std::string(buf.data(), n)});
  }
  ASSERT_EQ(sans.size(), 4u);
  EXPECT_EQ(sans[0].type, GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(sans[0].value, "localhost");
  EXPECT_EQ(sans[1].type, GNUTLS_SAN_IPADDRESS);
  // An IP address is stored as raw bytes, 4 for IPv4 and 16 for IPv6. The length 4 is given
  // explicitly because the string would otherwise end at the first zero byte, after "\x7f".
  EXPECT_EQ(sans[1].value, std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(sans[2].type, GNUTLS_SAN_IPADDRESS);
  EXPECT_EQ(sans[2].value.size(), 16u);
  EXPECT_EQ(sans[3].type, GNUTLS_SAN_DNSNAME);

  // Signed with its own key.
  unsigned status = 0;
  // The certificate is its own trust anchor here, so a status of 0 means that its signature checks
  // out against its own public key.
  gnutls_x509_crt_t anchors[] = {c};
  ASSERT_EQ(gnutls_x509_crt_verify(c, anchors, 1, 0, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(gnutls_x509_crt_check_hostname(c, "localhost"));
  EXPECT_TRUE(gnutls_x509_crt_check_ip(c, reinterpret_cast<const unsigned char*>("\x7f\x00\x00\x01"), 4, 0));
  EXPECT_FALSE(gnutls_x509_crt_check_ip(c, reinterpret_cast<const unsigned char*>("\x7f\x00\x00\x02"), 4, 0));
}

// Hosts, time and serial number are equal in both calls, so a difference in the PEM text has to
// come from the key and the signature made with it.
TEST(ServerCertificate, EveryStartMakesANewKey) {
  const auto now = std::chrono::system_clock::now();
  auto a = makeSelfSignedCert({"127.0.0.1"}, now);
  auto b = makeSelfSignedCert({"127.0.0.1"}, now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->pem, b->pem);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters inside t and returns a pointer into it; path_ copies
    // the text before t goes out of scope.
    std::string t = ::testing::TempDir() + "certXXXXXX";
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ServerCertificate, WriteReplacesTheFileAndLeavesNothingElse) {
  TempDir dir;
  const std::string p = dir.path() + "/cert.pem";
  // The first contents are the longer ones, so that a tail left over from them would show in the
  // comparison after the second write.
  ASSERT_FALSE(writeFileReplacing(p, "first, and longer\n"));
  ASSERT_FALSE(writeFileReplacing(p, "second\n"));
  EXPECT_EQ(readFile(p), "second\n");
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside it.
  const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  EXPECT_EQ(entries, 1);

  // The parent directory does not exist, so the write has to fail, and its error has to name the
  // path.
  const quic::utils::Error err = writeFileReplacing(dir.path() + "/missing/cert.pem", "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("missing/cert.pem"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace server
