// Shared helpers of the simulated audio system's tests: a scratch directory
// holding one system file that the simulator is pointed at.
#ifndef RINGFOLD_AUDIO_TEST_SUPPORT_H
#define RINGFOLD_AUDIO_TEST_SUPPORT_H

#include "server/Simulator.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace audiotest {

inline std::string readFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// A fresh directory with "system.json"; the simulator reads it on its next call.
class SystemFileTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::filesystem::path file;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "simaudio-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    file = dir / "system.json";
  }
  void TearDown() override {
    simaudio::unloadSystem();
    ::unsetenv(simaudio::kSystemFileVariable);
    std::filesystem::remove_all(dir);
  }
  void use(const std::string &json) {
    writeFile(file, json);
    ::setenv(simaudio::kSystemFileVariable, file.c_str(), 1);
    simaudio::unloadSystem();
  }
};

}  // namespace audiotest

#endif
