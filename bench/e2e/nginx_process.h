// An nginx that the fault run kills and starts again, to play an upstream
// that crashes and comes back. Its configuration (single process, in the
// foreground) is written by run.sh; the process is ended by its pid only.
#pragma once

#include <sys/types.h>

#include <string>

namespace e2ebench {

class NginxProcess {
 public:
  NginxProcess(std::string binary, std::string config, int port);
  ~NginxProcess();  // kills it if it runs
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Starts it and waits until the port accepts connections.
  bool Start();
  // SIGKILL, the way a crash looks to clients: open connections just end.
  void Kill();
  bool Running() const { return pid_ > 0; }

 private:
  std::string binary_, config_;
  int port_;
  pid_t pid_ = -1;
};

// True when something accepts connections on 127.0.0.1:port.
bool PortAccepts(int port);

}  // namespace e2ebench
