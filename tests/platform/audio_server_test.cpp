// The Server object: loading is a step of its own, and two servers in one
// process share nothing (model, file, IO claims).
#include "audio_test_support.h"

#include "server/Server.h"
#include "store/Store.h"

#include <nlohmann/json.hpp>

using namespace audiotest;

namespace {

const char *const kSystem = R"({"devices": [
  {"id": 11, "uid": "usb", "name": "Interface", "input": [2], "output": [2], "nominalRate": 44100,
   "rates": [44100, 48000, 96000]}]})";

constexpr OSStatus kNotRunning = kAudioHardwareNotRunningError;

// Device 11's nominal rate in `server`'s model; 0 when it has none (or no model).
Float64 modelRate(simaudio::Server &server) {
  Float64 rate = 0;
  server.withModel([&](simaudio::System &s) -> OSStatus {
    if (simaudio::Device *d = simaudio::findDevice(s, 11)) rate = d->nominalRate.value_or(0);
    return 0;
  });
  return rate;
}

Float64 fileRate(const std::filesystem::path &file) {
  return nlohmann::json::parse(readFile(file))["devices"][0]["nominalRate"].get<Float64>();
}

OSStatus setRate(simaudio::Server &server, Float64 rate) {
  simaudio::RateEdit edit;
  edit.device = 11;
  edit.address = address(kAudioDevicePropertyNominalSampleRate);
  edit.size = sizeof rate;
  edit.data = &rate;
  return server.store().commit(edit);
}

using ServerObject = SystemFileTest;

TEST_F(ServerObject, LoadingIsAStepOfItsOwn) {
  simaudio::Server server;
  EXPECT_EQ(server.withModel([](simaudio::System &) -> OSStatus { return 0; }), kNotRunning);
  EXPECT_EQ(setRate(server, 48000.0), kNotRunning);  // nothing to check against: nothing is written
  // An unusable file is the caller's to report: the process goes on.
  EXPECT_EQ(server.load((dir / "absent.json").string()), "cannot read: No such file or directory");
  EXPECT_EQ(server.withModel([](simaudio::System &) -> OSStatus { return 0; }), kNotRunning);
  writeFile(file, kSystem);
  EXPECT_EQ(server.load(file.string()), "");
  EXPECT_EQ(server.path(), file.string());
  EXPECT_EQ(modelRate(server), 44100.0);
  server.unload();
  EXPECT_EQ(server.withModel([](simaudio::System &) -> OSStatus { return 0; }), kNotRunning);
}

TEST_F(ServerObject, TwoServersShareNothing) {
  const std::filesystem::path other = dir / "other.json";
  writeFile(file, kSystem);
  writeFile(other, kSystem);
  simaudio::Server a, b;
  ASSERT_EQ(a.load(file.string()), "");
  ASSERT_EQ(b.load(other.string()), "");

  ASSERT_EQ(setRate(b, 96000.0), 0);
  EXPECT_EQ(modelRate(b), 96000.0);
  EXPECT_EQ(fileRate(other), 96000.0);
  EXPECT_EQ(modelRate(a), 44100.0);
  EXPECT_EQ(fileRate(file), 44100.0);

  // A backend state one server's IO drives is that server's claim only.
  int state = 0;
  const std::vector<void *> states{&state};
  EXPECT_TRUE(a.claim(states));
  EXPECT_FALSE(a.claim(states));
  EXPECT_TRUE(b.claim(states));
  a.unclaim(states);
  EXPECT_TRUE(a.claim(states));
}

}  // namespace
