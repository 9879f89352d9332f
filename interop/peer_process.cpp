/*
 * Runs another program as a child process for tests, with its output captured in a log file, and
 * finds free UDP ports for it. A caller locates the program, picks a port, starts the child and
 * polls until the port is bound. Exit status is collected by nonblocking polls that the running
 * check and the output wait share; once the child is reaped, its status is remembered and its
 * process ID dropped. Destruction kills and reaps a child that is still there.
 */
#include "interop/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quic/internal/utils/check.h"
#include "quic/internal/utils/text.h"

namespace quic::interop {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

bool isExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// Whether one of the /proc/net/udp tables lists a socket bound to port
// (the second column is "ADDR:PORT" with the port in hexadecimal).
bool udpPortListed(uint16_t port) {
  // Port 4433 gives ":1151", which matches a local column such as "0100007F:1151". The colon and
  // the zero padding keep the match to the whole port field.
  const std::string suffix = utils::Sprintf(":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() > suffix.size() && local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FindProgram(std::string_view name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream s(path);
    std::string dir;
    while (std::getline(s, dir, ':')) {
      // Empty PATH entries are dropped, so the current directory is not searched through them. The
      // two fixed directories come last and serve as a fallback when PATH lacks them.
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  dirs.push_back("/usr/sbin");
  dirs.push_back("/usr/bin");
  for (const std::string& dir : dirs) {
    const std::string full = dir + "/" + std::string(name);
    if (isExecutable(full)) return full;
  }
  return {};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plexora-interop-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name only after the call.
  if (mkdtemp(tmpl.data()) == nullptr) utils::Fatalf("mkdtemp %s: %s", tmpl.c_str(), std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(std::string_view name, std::string_view data) const {
  const std::string path = path_ + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  PLEXORA_CHECK(out.good(), "interop: writing a scratch file failed");
  return path;
}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& args, std::string logPath)
    : logPath_(std::move(logPath)) {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed (the stack's threads may hold
  // allocator locks).
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in all, which must not be changed or resized from here until
  // execv.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Close-on-exec keeps these descriptors out of the new program; the copies dup2 makes at 0, 1
  // and 2 lack the flag and stay open.
  const int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    return;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A peer must not outlive a test process that dies (a sanitizer
    // abort, a ctest timeout): the kernel kills it with its parent.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent ID
    // reveals that case.
    if (getppid() != parent) _exit(127);
    if (dup2(nullFd, 0) < 0 || dup2(logFd, 1) < 0 || dup2(logFd, 2) < 0) _exit(127);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  close(logFd);
  close(nullFd);
  if (pid > 0) pid_ = pid;
}

PeerProcess::~PeerProcess() { Kill(); }

// Returns the exit code, -1 when the child was ended by a signal or there is none to wait for, and
// nullopt when it is still running at the limit. A limit of zero polls once.
std::optional<int> PeerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (exited_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  if (pid_ <= 0) return -1;
  const auto end = steady::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      // After reaping, the system may reuse the ID, so it is forgotten and later calls answer from
      // status_.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (steady::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Not a pure query: a child that has ended is reaped here and its status stored.
bool PeerProcess::Running() { return !WaitExit(0ms).has_value(); }

void PeerProcess::Kill() {
  // The guard also protects other processes: kill with 0 or -1 would signal a whole group or every
  // process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait has no limit; it is repeated only when a
  // signal interrupts it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  status_ = status;
  pid_ = -1;
}

std::string PeerProcess::Output() const { return ReadFile(logPath_); }

bool PeerProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const auto end = steady::now() + limit;
  for (;;) {
    // Sampled before the log is read, so text written just before the child exits is still found
    // in this round.
    const bool gone = !Running();
    if (Output().find(text) != std::string::npos) return true;
    if (gone || steady::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The port field stays zero, so bind lets the kernel choose and getsockname reads the choice back.
// Returns 0 on any failure, including a host that is not a numeric address. The socket is closed
// before returning, so the port is not reserved.
uint16_t PickFreeUDPPort(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool parsed = false;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    parsed = inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    parsed = inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
    len = sizeof(*a);
  }
  uint16_t port = 0;
  if (parsed && bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  close(fd);
  return port;
}

// UDP has no connection attempt to probe with, so the kernel's socket tables are polled. They do
// not tell whose socket it is, so true means only that some process has the port.
bool WaitForUDPPortBound(uint16_t port, PeerProcess& peer, std::chrono::milliseconds limit) {
  const auto end = steady::now() + limit;
  for (;;) {
    if (udpPortListed(port)) return true;
    if (!peer.Running() || steady::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace quic::interop
