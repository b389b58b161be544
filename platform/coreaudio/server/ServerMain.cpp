// simaudio-server: the simulated audio server of one system file.
//
//   simaudio-server run <file>     serve in the foreground until idle (or stopped)
//   simaudio-server start <file>   start one in the background unless one runs; return when it listens
//   simaudio-server stop <file>    end the file's server, if one runs, and wait until it has gone
//   simaudio-server status <file>  exit 0 when a server of the file answers, 1 otherwise
//
// Programs start it themselves on their first call; scripts use start and
// stop to bound its life. SIMAUDIO_SERVER_IDLE_SECONDS: how long it waits
// with no program connected before it ends (default 5).
#include "client/Client.h"
#include "protocol/Protocol.h"
#include "server/ServerProcess.h"
#include "store/SystemFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using namespace simaudio;

int usage() {
  std::fprintf(stderr, "usage: simaudio-server run|start|stop|status <system file>\n");
  return 2;
}

// Connects and greets the file's server; -1 when none answers.
int greet(const std::string &file) {
  std::string error;
  const protocol::Place place = protocol::placeOf(file, error);
  if (!error.empty()) {
    std::fprintf(stderr, "simaudio: %s\n", error.c_str());
    std::exit(kSystemFileExitStatus);
  }
  const int fd = protocol::connectSocket(place.socket);
  if (fd < 0) return -1;
  if (client::hello(fd, place.canonical) == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return usage();
  const std::string command = argv[1], file = argv[2];
  if (command == "run") {
    const char *spawned = std::getenv("SIMAUDIO_SERVER_SPAWNED");
    const bool wasSpawned = spawned && std::strcmp(spawned, "1") == 0;
    ::unsetenv("SIMAUDIO_SERVER_SPAWNED");
    return server::run(file, wasSpawned);
  }
  if (command == "start") {
    const std::string line = client::startServer(file);
    if (line.empty()) return 0;
    std::fprintf(stderr, "%s\n", line.c_str());
    return kSystemFileExitStatus;
  }
  if (command == "stop") {
    const int fd = greet(file);
    if (fd < 0) return 0;  // none runs
    protocol::sendFrame(fd, protocol::Message::Shutdown, 2, 0, {});
    // The server answers, then ends: the stream ends with the process.
    protocol::Frame f;
    while (protocol::receiveFrame(fd, f)) f.closeFds();
    ::close(fd);
    return 0;
  }
  if (command == "status") {
    const int fd = greet(file);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
  }
  return usage();
}
