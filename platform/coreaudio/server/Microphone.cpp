// Microphone access: which programs the machine lets read input. As on a Mac
// without the user's permission, a refused program's IOProcs still run, with
// input that is silence, and nothing tells it so.
#include "server/Server.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace simaudio {

bool inputAllowed(const ServerConfig &config, const std::string &executable) {
  const size_t slash = executable.rfind('/');
  const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  for (const std::string &denied : config.microphoneDenied) {
    // An entry with a slash names one executable by its path, any other every
    // executable of that file name.
    const bool byPath = denied.find('/') != std::string::npos;
    if (denied == (byPath ? executable : name)) return false;
  }
  return true;
}

std::string executableOf(pid_t pid) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

const std::string &thisExecutable() {
  static const std::string path = executableOf(::getpid());
  return path;
}

}  // namespace simaudio
