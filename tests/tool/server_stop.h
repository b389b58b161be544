// Ends the audio server of a system file (if one runs) when the value goes
// away, so that no server outlives the test that started it. Needs
// SIMAUDIO_SERVER_BIN, the path of simaudio-server.
#ifndef KQ_AUDIO_TESTS_SERVER_STOP_H
#define KQ_AUDIO_TESTS_SERVER_STOP_H

#include "tool_process.h"

#include <filesystem>
#include <utility>

struct ServerStop {
  explicit ServerStop(std::filesystem::path file) : file(std::move(file)) {}
  ~ServerStop() { runProgram(SIMAUDIO_SERVER_BIN, {"stop", file.string()}, file); }
  ServerStop(const ServerStop &) = delete;
  ServerStop &operator=(const ServerStop &) = delete;
  std::filesystem::path file;
};

#endif
