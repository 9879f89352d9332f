// The server and client programs against each other on loopback: the
// built binaries are run as a user would run them, and their output is
// checked. The server listens on the fixed UDP port 4242.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quic/internal/utils/text.h"
#include "testing/test_certs.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A program started with its standard output and error on pipes.
class child {
 public:
  child(const char* binary, const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, binary, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << binary << ": " << rc;
      pid_ = -1;
    }
  }
  ~child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // Reads what the program writes until done() holds, both pipes are at
  // their end, or `limit` has passed. Returns done().
  bool pumpUntil(const std::function<bool()>& done, clock_type::duration limit) {
    const auto end = clock_type::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
      if (left <= 0ms || (out_ < 0 && err_ < 0)) return done();
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0) continue;
      readFrom(fds[0], out_, out);
      readFrom(fds[1], err_, err);
    }
    return true;
  }

  // Waits at most `limit` for the program to exit, reading its output;
  // kills it after that. The exit status, or -1 when it was killed or
  // ended by a signal.
  int wait(clock_type::duration limit) {
    (void)pumpUntil([] { return false; }, 0ms);
    const auto end = clock_type::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (clock_type::now() > end) {
        kill(pid_, SIGKILL);
        (void)waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      (void)pumpUntil([] { return false; }, 20ms);
    }
    pid_ = -1;
    // Whatever is left in the pipes.
    (void)pumpUntil([] { return false; }, 1s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Asks the program to stop (SIGTERM) and waits at most `limit`.
  void stop(clock_type::duration limit) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    (void)wait(limit);
  }

  std::string out;
  std::string err;

 private:
  static void readFrom(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

struct ran {
  int status = 0;
  std::string out;
  std::string err;
};

ran runClient(const std::vector<std::string>& args, clock_type::duration limit = 30s) {
  child c(PLEXORA_CLIENT_BINARY, args);
  ran r;
  r.status = c.wait(limit);
  r.out = c.out;
  r.err = c.err;
  return r;
}

// The last line of a program's standard error.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Whether line begins with the standard logger's "2026/01/02 15:04:05 ".
bool hasLogStamp(const std::string& line) {
  static const char pattern[] = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < sizeof(pattern) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(pattern); ++i) {
    const bool ok = pattern[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The fatal log line: the stamp, then the message.
bool isFatalLine(const std::string& line, const std::string& message) {
  return hasLogStamp(line) && line.substr(sizeof("dddd/dd/dd dd:dd:dd ") - 1) == message;
}

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plexora-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    certfile_ = dir_ + "/cert.pem";
  }
  void TearDown() override {
    if (server_) server_->stop(10s);
    server_.reset();
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts the server program. The port may be held for a while by another
  // test run on this machine: then the server ends at once, and it is tried
  // again (for at most 60 s).
  void startServer() {
    const auto end = clock_type::now() + 60s;
    for (;;) {
      server_ = std::make_unique<child>(PLEXORA_SERVER_BINARY, std::vector<std::string>{"-certfile", certfile_});
      const bool listening = server_->pumpUntil(
          [&] { return server_->out.find("Server listening on 0.0.0.0:4242\n") != std::string::npos; }, 20s);
      if (listening) return;
      const int status = server_->wait(5s);
      const bool portBusy = server_->err.find("in use") != std::string::npos;  // "bind: Address already in use"
      if (!portBusy || clock_type::now() > end) {
        FAIL() << "the server did not start (status " << status << "): " << server_->err;
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  std::string dir_;
  std::string certfile_;
  std::unique_ptr<child> server_;
};

TEST_F(ProgramsTest, ClientSendsToTheServerOnLoopback) {
  ASSERT_NO_FATAL_FAILURE(startServer());

  const ran r = runClient({"-cafile", certfile_, "-duration", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The byte count is the one unknown: read it, then compare the whole.
  const size_t last = r.out.rfind("Finished sending ");
  ASSERT_NE(last, std::string::npos) << r.out;
  int64_t total = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str() + last, "Finished sending %" SCNd64, &total), 1) << r.out;
  EXPECT_GT(total, 0);
  EXPECT_EQ(total % 1024, 0);
  EXPECT_EQ(r.out, quic::utils::Sprintf("Connecting to 127.0.0.1:4242 using roundrobin scheduler...\n"
                                        "Stream opened, sending data for 2 seconds...\n"
                                        "Finished sending %" PRId64 " bytes (%.2f MB)\n",
                                        total, static_cast<double>(total) / 1048576.0));

  EXPECT_TRUE(server_->pumpUntil(
      [&] { return server_->out.find("\nClient connected: 127.0.0.1:") != std::string::npos; }, 10s))
      << server_->out;

  // The other schedulers, with nothing to send.
  for (const char* sched : {"minrtt", "lowlatency"}) {
    const ran z = runClient({"-cafile", certfile_, "-duration", "0", "-scheduler", sched});
    EXPECT_EQ(z.status, 0) << sched << ": " << z.err;
    EXPECT_EQ(z.out, quic::utils::Sprintf("Connecting to 127.0.0.1:4242 using %s scheduler...\n"
                                          "Stream opened, sending data for 0 seconds...\n"
                                          "Finished sending 0 bytes (0.00 MB)\n",
                                          sched))
        << sched;
  }
}

TEST_F(ProgramsTest, ClientFailuresEndThroughTheFatalLogLine) {
  ASSERT_NO_FATAL_FAILURE(startServer());

  const ran unknown = runClient({"-cafile", certfile_, "-scheduler", "fastest"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(isFatalLine(lastLine(unknown.err), "Unknown scheduler: fastest")) << unknown.err;

  // A certificate other than the server's.
  const std::string otherPEM = quic::testing::MakeSelfSignedCert({"127.0.0.1"}).CertPEM;
  const std::string other = dir_ + "/other.pem";
  std::ofstream(other) << otherPEM;
  // The server's certificate covers 127.0.0.1 only, not the name localhost.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"untrusted certificate", {"-cafile", other, "-duration", "0"}},
      {"another address of the server", {"-cafile", certfile_, "-duration", "0", "-addr", "localhost:4242"}},
  };
  for (const Case& c : cases) {
    const ran r = runClient(c.args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.out.find("Stream opened"), std::string::npos) << c.name;
    const std::string last = lastLine(r.err);
    EXPECT_TRUE(hasLogStamp(last) && last.find("CRYPTO_ERROR 0x12a") != std::string::npos) << c.name << ": " << r.err;
  }

  const ran missing = runClient({"-cafile", dir_ + "/none.pem"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(isFatalLine(lastLine(missing.err), "open " + dir_ + "/none.pem: No such file or directory"))
      << missing.err;
}

TEST(ClientProgram, MalformedCommandLinePrintsUsage) {
  const ran r = runClient({"-duration", "soon"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("invalid value \"soon\" for flag -duration: parse error\nUsage of ", 0), 0u) << r.err;
  for (const char* flag : {"-addr string", "-cafile string", "-duration int", "-scheduler string"}) {
    EXPECT_NE(r.err.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
