// Running the peer programs of the interoperability tests.
//
// A PeerProcess is one started program whose standard output and error go
// to one log file (a file cannot fill up and stall the program the way an
// unread pipe would). It is killed and reaped when the object goes, on
// every exit path of a test. TempDir is a scratch directory removed with
// everything in it when it goes.
//
// All waits are bounded by the caller's limit. Used from the test thread
// only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quic::interop {

// The full path of an installed program: searched in PATH, then in
// /usr/sbin and /usr/bin (Debian installs some servers in /usr/sbin, which
// an ordinary PATH may lack). Empty when it is not installed.
std::string FindProgram(std::string_view name);

// The contents of the file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

class TempDir {
 public:
  // Stops the test process when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes data to the file name inside the directory; returns its path.
  std::string WriteFile(std::string_view name, std::string_view data) const;

 private:
  std::string path_;
};

class PeerProcess {
 public:
  // Starts program with args; its output goes to logPath (created or
  // truncated). Started() tells whether it runs.
  PeerProcess(const std::string& program, const std::vector<std::string>& args, std::string logPath);
  // Kills (SIGKILL) and reaps the program if it still runs.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Started() const { return pid_ > 0 || exited_; }
  pid_t Pid() const { return pid_; }

  // Waits at most `limit` for the program to exit. Its exit status (-1 when
  // a signal ended it), or nothing when it still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Whether the program has not exited yet.
  bool Running();
  // Kills and reaps it now.
  void Kill();

  // Everything the program has written so far.
  std::string Output() const;
  // Waits at most `limit` until the output holds text; returns whether it
  // does. Gives up early when the program exits without writing it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit);

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A UDP port on the loopback address host ("127.0.0.1" or "::1") that no
// socket held a moment ago: bound with port 0 and closed again. 0 on
// failure. Another process may take it before the caller does.
uint16_t PickFreeUDPPort(const std::string& host);

// Whether some UDP socket of the machine is bound to port, waiting at most
// `limit` (read from /proc/net/udp and /proc/net/udp6). Stops waiting
// early when peer exits.
bool WaitForUDPPortBound(uint16_t port, PeerProcess& peer, std::chrono::milliseconds limit);

}  // namespace quic::interop
