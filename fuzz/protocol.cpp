// Fuzz target: the simulated audio server's protocol, as the server reads it
// from a program. Each input is a conversation: frames of any type, size and
// content, in any order, answered by the server's own dispatch on a session
// of the target's (the model runs in this process, on a small system file).
// Beyond the sanitizers:
//   - every answer fits a frame (kMaxBody) and a malformed body never
//     answers 0 (checked for bodies cut short);
//   - the same bytes sent through a socket pair are read back by
//     receiveFrame as the frames that were written, and a header that claims
//     more than a frame may hold ends the reading;
//   - when the conversation ends, what the session left (its listeners, the
//     aggregates it made) goes, and the system is as it was: the same
//     devices and process objects.
// Input: records of [type: 1 byte (255: Notify)] [length: 2 bytes] [body].
#include "client/Client.h"
#include "protocol/Protocol.h"
#include "server/Server.h"
#include "server/ServerProcess.h"
#include "server/Simulator.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioHardware.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using simaudio::protocol::Frame;
using simaudio::protocol::Message;
using simaudio::protocol::Reader;
using simaudio::protocol::Writer;

[[noreturn]] void Fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "==== invariant broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

class FuzzSession final : public simaudio::server::Session {
 public:
  pid_t pid() const override { return ::getpid(); }
  const std::string &executable() const override { return simaudio::thisExecutable(); }
  UInt32 clientID() const override { return 1; }
  AudioObjectID processObject() const override { return 0; }
  void onClose(std::function<void()> undo) override { undo_.push_back(std::move(undo)); }
  void notify(Message, const Writer &body) override {
    if (body.bytes.size() > simaudio::protocol::kMaxBody) Fail("notification", "larger than a frame");
  }
  void close() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    undo_.clear();
  }

 private:
  std::vector<std::function<void()>> undo_;
};

std::vector<AudioObjectID> List(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

std::string gDir;
std::vector<AudioObjectID> gDevices, gProcesses;

struct Record {
  UInt32 type;
  std::vector<unsigned char> body;
};

std::vector<Record> Split(const uint8_t *data, size_t size) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + 3 <= size && out.size() < 64) {
    Record r;
    r.type = data[at] == 255 ? static_cast<UInt32>(Message::Notify) : data[at];
    const size_t n = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    r.body.assign(data + at + 3, data + at + 3 + n);
    at += 3 + n;
    out.push_back(std::move(r));
  }
  return out;
}

// The frames through a socket pair: written whole, read back the same.
void CheckFraming(const std::vector<Record> &records) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  size_t bytes = 0;
  for (const auto &r : records) bytes += sizeof(simaudio::protocol::Header) + r.body.size();
  if (bytes < 100000) {  // fits the socket's buffer: no reader thread needed
    for (size_t i = 0; i < records.size(); ++i)
      if (!simaudio::protocol::sendFrame(pair[0], static_cast<Message>(records[i].type), static_cast<UInt32>(i), 0,
                                         records[i].body))
        Fail("sendFrame", "a frame within the limits was refused");
    // And one whose header claims too much: the reader stops there.
    simaudio::protocol::Header liar;
    liar.size = static_cast<UInt32>(simaudio::protocol::kMaxBody + 1);
    if (::write(pair[0], &liar, sizeof liar) != sizeof liar) Fail("write", "socket pair");
    ::shutdown(pair[0], SHUT_WR);
    Frame f;
    for (size_t i = 0; i < records.size(); ++i) {
      if (!simaudio::protocol::receiveFrame(pair[1], f)) Fail("receiveFrame", "lost frame " + std::to_string(i));
      if (f.header.type != records[i].type || f.header.serial != i || f.body != records[i].body)
        Fail("receiveFrame", "frame " + std::to_string(i) + " differs from the one sent");
    }
    if (simaudio::protocol::receiveFrame(pair[1], f)) Fail("receiveFrame", "read a frame larger than kMaxBody");
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string name =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm/ringfold-protocol-XXXXXX" : "/tmp/ringfold-protocol-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) Fail("scratch directory", "mkdtemp failed");
  gDir = name;
  std::atexit([] { std::filesystem::remove_all(gDir); });
  const std::string file = gDir + "/system.json";
  std::ofstream(file) << R"({
  "devices": [
    {"id": 40, "uid": "dac", "name": "Desk DAC", "input": [2], "output": [2],
     "nominalRate": 44100.0, "rates": [44100, 48000]},
    {"id": 41, "uid": "mic", "name": "Mic", "input": [1], "nominalRate": 48000.0, "rates": [48000]}
  ],
  "processes": [{"id": 60, "pid": 4242, "bundleID": "com.example.player", "outputDevices": [40]}],
  "osVersion": "14.2.1"
})";
  simaudio::setInProcess();
  ::setenv(simaudio::kSystemFileVariable, file.c_str(), 1);
  gDevices = List(kAudioHardwarePropertyDevices);
  gProcesses = List(kAudioHardwarePropertyProcessObjectList);
  if (gDevices.size() != 2) Fail("the system file did not load", file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<Record> records = Split(data, size);
  CheckFraming(records);

  FuzzSession session;
  std::vector<AudioObjectID> made;
  for (const auto &r : records) {
    simaudio::server::Response response;
    std::vector<int> fds;
    Reader reader(r.body);
    simaudio::server::handle(session, r.type, reader, fds, response);
    if (response.body.bytes.size() > simaudio::protocol::kMaxBody) Fail("answer", "larger than a frame");
    for (int fd : response.fds) ::close(fd);
    if (r.type == static_cast<UInt32>(Message::CreateAggregate) && response.status == 0) {
      Reader answer(response.body.bytes);
      made.push_back(answer.u32());
    }
    // Every call reads a fixed prefix: cut short, it must fail.
    if (r.body.size() >= 1 && r.body.size() < 4 && r.type >= static_cast<UInt32>(Message::HasProperty) &&
        r.type <= static_cast<UInt32>(Message::SysctlInteger) && response.status == 0)
      Fail("answer",
           "a body of " + std::to_string(r.body.size()) + " bytes was answered 0, type " + std::to_string(r.type));
  }
  session.close();
  for (AudioObjectID id : made) AudioHardwareDestroyAggregateDevice(id);
  // Written rates stay (they are the file's now); the objects are the ones loaded.
  if (List(kAudioHardwarePropertyDevices) != gDevices) Fail("devices", "an aggregate outlived its conversation");
  if (List(kAudioHardwarePropertyProcessObjectList) != gProcesses) Fail("processes", "the process list changed");
  return 0;
}
