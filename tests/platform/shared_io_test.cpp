// The IO cycle channel between the server's IO thread and an IOProc in another
// process: each client is a forked child that gets the region's descriptor
// over a socket, as a client of the server does.
#include "server/Server.h"
#include "protocol/SharedIO.h"
#include "realtime_probe.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIMAUDIO_THREAD_SANITIZER 1
#endif
#endif

namespace {

using simaudio::Buffers;
using simaudio::IOChannelBody;
using simaudio::IOChannelClient;
using simaudio::IOChannelServer;
using simaudio::IOShape;

// ---- a forked client ----

bool sendFd(int sock, int fd, const void *data, std::size_t size) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<void *>(data), size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(sock, &m, 0) == static_cast<ssize_t>(size);
}

int receiveFd(int sock, void *data, std::size_t size) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{data, size};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (recvmsg(sock, &m, 0) != static_cast<ssize_t>(size)) return -1;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// A forked child running `main(sock, fd, shape)` once the parent has sent it
// the region. The test talks to it over `sock` (packets).
struct Client {
  pid_t pid = -1;
  int sock = -1;
  int hold = -1;  // the child's main thread waits until this pipe closes
  int status = 0;
  bool reaped = false;
  // The child's wait status once it has ended (closing the socket and the
  // pipe first: a child waiting on them leaves).
  int wait() {
    if (sock >= 0) close(sock), sock = -1;
    if (hold >= 0) close(hold), hold = -1;
    if (!reaped && waitpid(pid, &status, 0) == pid) reaped = true;
    return status;
  }
  ~Client() {
    if (!reaped && pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
  }
};

using ChildMain = int (*)(int sock, int hold, int fd, const IOShape &shape);

// Forks the child, makes the server's channel for it and sends it the region.
std::unique_ptr<IOChannelServer> startClient(Client &client, const IOShape &shape, ChildMain main,
                                             std::chrono::milliseconds period = IOChannelServer::kLivenessPeriod) {
  int pair[2], hold[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
  client.pid = fork();
  if (client.pid == 0) {
    close(pair[0]);
    close(hold[1]);
    IOShape got;
    const int fd = receiveFd(pair[1], &got, sizeof got);
    _exit(fd < 0 ? 80 : main(pair[1], hold[0], fd, got));
  }
  close(pair[1]);
  close(hold[0]);
  client.sock = pair[0];
  client.hold = hold[1];
  std::string error;
  auto server = IOChannelServer::create(shape, client.pid, error, period);
  EXPECT_TRUE(server) << error;
  if (server) EXPECT_TRUE(sendFd(client.sock, server->fd(), &shape, sizeof shape));
  return server;
}

// Attaches a channel client with `body` (which talks to the test over the
// socket) and keeps it until the test closes the pipe.
template <IOChannelBody body>
int attachAndServe(int sock, int hold, int fd, const IOShape &shape) {
  std::string error;
  static int context;
  context = sock;
  auto client = IOChannelClient::attach(fd, shape, body, &context, error);
  close(fd);
  if (!client) return 81;
  char byte;
  while (read(hold, &byte, 1) > 0) {
  }
  client.reset();
  return 0;
}

// ---- what the client saw, and what it answers ----

struct Seen {
  UInt32 channels, bytes, hasData;
};

// The output the echoing client writes: every byte a function of the cycle's
// input time, the buffer and the byte's place, so that floats of any bit
// pattern (NaNs, denormals, -0) go through.
unsigned char answerByte(Float64 inputTime, UInt32 buffer, UInt32 at) {
  auto h = static_cast<std::uint64_t>(static_cast<std::int64_t>(inputTime)) * 0x9E3779B97F4A7C15ull +
           buffer * 0x100000001B3ull + at;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<unsigned char>(h >> 40);
}

// Sends the test a packet with the time stamps, both lists' layouts and the
// input bytes, and answers with answerByte's output.
void echoBody(void *context, const AudioTimeStamp *now, const AudioBufferList *input, const AudioTimeStamp *inputTime,
              AudioBufferList *output, const AudioTimeStamp *outputTime) {
  std::string packet;
  auto put = [&](const void *p, std::size_t n) { packet.append(static_cast<const char *>(p), n); };
  put(now, sizeof *now);
  put(inputTime, sizeof *inputTime);
  put(outputTime, sizeof *outputTime);
  for (const AudioBufferList *l : {input, static_cast<const AudioBufferList *>(output)}) {
    put(&l->mNumberBuffers, sizeof l->mNumberBuffers);
    for (UInt32 i = 0; i < l->mNumberBuffers; ++i) {
      const AudioBuffer &b = l->mBuffers[i];
      const Seen s{b.mNumberChannels, b.mDataByteSize, b.mData != nullptr};
      put(&s, sizeof s);
    }
  }
  for (UInt32 i = 0; i < input->mNumberBuffers; ++i)
    if (input->mBuffers[i].mData) put(input->mBuffers[i].mData, input->mBuffers[i].mDataByteSize);
  // What the client's IOProc starts from: zeroes.
  bool zeroed = true;
  for (UInt32 i = 0; i < output->mNumberBuffers; ++i) {
    auto *data = static_cast<unsigned char *>(output->mBuffers[i].mData);
    for (UInt32 k = 0; data && k < output->mBuffers[i].mDataByteSize; ++k) {
      zeroed = zeroed && data[k] == 0;
      data[k] = answerByte(inputTime->mSampleTime, i, k);
    }
  }
  put(&zeroed, sizeof zeroed);
  if (write(*static_cast<int *>(context), packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
    _exit(82);
}

AudioTimeStamp stampAt(Float64 sample) {
  AudioTimeStamp t{};
  t.mSampleTime = sample;
  t.mHostTime = static_cast<UInt64>(sample) * 1000 + 7;
  t.mRateScalar = 1.0;
  t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return t;
}

// The packet echoBody sends for these lists.
std::string expectedPacket(const AudioTimeStamp (&stamps)[3], const AudioBufferList *input,
                           const AudioBufferList *output) {
  std::string packet;
  auto put = [&](const void *p, std::size_t n) { packet.append(static_cast<const char *>(p), n); };
  for (const AudioTimeStamp &t : stamps) put(&t, sizeof t);
  for (const AudioBufferList *l : {input, output}) {
    put(&l->mNumberBuffers, sizeof l->mNumberBuffers);
    for (UInt32 i = 0; i < l->mNumberBuffers; ++i) {
      const Seen s{l->mBuffers[i].mNumberChannels, l->mBuffers[i].mDataByteSize, l->mBuffers[i].mData != nullptr};
      put(&s, sizeof s);
    }
  }
  for (UInt32 i = 0; i < input->mNumberBuffers; ++i)
    if (input->mBuffers[i].mData) put(input->mBuffers[i].mData, input->mBuffers[i].mDataByteSize);
  const bool zeroed = true;
  put(&zeroed, sizeof zeroed);
  return packet;
}

std::string receivePacket(int sock) {
  std::string packet(1 << 20, '\0');
  const ssize_t n = recv(sock, packet.data(), packet.size(), MSG_DONTWAIT);
  packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return packet;
}

void fillRandom(Buffers &b, std::mt19937 &random) {
  for (auto &block : b.data)
    for (Float32 &f : block) {
      const std::uint32_t bits = random();
      std::memcpy(&f, &bits, sizeof f);
    }
}

// ---- the cases ----

// Both lists go through bit for bit, as the device's IO thread builds them:
// input split into several buffers per stream (the last one without data
// every other cycle, parts of no frames), input or output alone, cycles
// shorter than the largest. The output beyond the cycle's frames is left alone.
TEST(SharedIO, CyclesGoThroughBitForBit) {
  struct Cycle {
    UInt32 frames;
    bool lastEmpty;
  };
  const struct {
    const char *what;
    std::vector<UInt32> in, out;
    UInt32 maxFrames, split;
    std::vector<Cycle> cycles;
  } cases[] = {
      {"8 channels each way, 512 frames", {8}, {8}, 512, 1, {{512, false}, {512, false}, {512, false}}},
      {"two streams, each split in three, the last part without data every other cycle",
       {2, 6},
       {2, 6},
       256,
       3,
       {{256, false}, {256, true}, {100, false}, {2, true}, {2, false}}},
      {"input only", {4}, {}, 128, 1, {{128, false}, {64, false}}},
      {"output only", {}, {1, 3}, 128, 1, {{128, false}, {1, false}}},
      {"odd widths, cycles far shorter than the largest", {3}, {5}, 4096, 2, {{15, false}, {15, true}, {4096, false}}},
  };
  std::mt19937 random(26);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const IOShape shape = IOShape::of(c.in, c.out, c.maxFrames, c.split);
    Client client;
    auto server = startClient(client, shape, attachAndServe<echoBody>);
    ASSERT_TRUE(server);
    Buffers input, output;
    input.make(c.in, c.maxFrames, c.split);
    output.make(c.out, c.maxFrames, 1);
    Float64 time = 100000;
    for (const Cycle &cycle : c.cycles) {
      fillRandom(input, random);
      fillRandom(output, random);  // the server's buffers as the last cycle left them
      std::vector<std::vector<Float32>> before;
      for (const auto &block : output.data) before.emplace_back(block.begin(), block.end());
      input.point(c.in, cycle.frames, c.split, cycle.lastEmpty);
      output.point(c.out, cycle.frames, 1, false);
      const AudioTimeStamp stamps[3] = {stampAt(time), stampAt(time - cycle.frames), stampAt(time + cycle.frames)};
      ASSERT_TRUE(server->runCycle(cycle.frames, stamps[0], input.abl(), stamps[1], output.abl(), stamps[2]));
      EXPECT_EQ(receivePacket(client.sock), expectedPacket(stamps, input.abl(), output.abl()));
      for (size_t s = 0; s < output.data.size(); ++s) {
        const UInt32 used = cycle.frames * c.out[s] * 4;
        const auto *bytes = reinterpret_cast<const unsigned char *>(output.data[s].data());
        UInt32 wrong = 0;
        for (UInt32 k = 0; k < used; ++k) wrong += bytes[k] != answerByte(stamps[1].mSampleTime, s, k);
        EXPECT_EQ(wrong, 0u) << "stream " << s;
        EXPECT_EQ(
            std::memcmp(bytes + used, before[s].data() + cycle.frames * c.out[s], output.data[s].size() * 4 - used), 0)
            << "stream " << s << ": written past the cycle's frames";
      }
      time += cycle.frames;
    }
    server.reset();  // the client's thread leaves its loop; the child leaves once the socket closes
    const int status = client.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Tells the test it is inside a cycle, then waits for good (the test kills or
// stops it there).
void holdBody(void *context, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *inputTime,
              AudioBufferList *output, const AudioTimeStamp *) {
  const int sock = *static_cast<int *>(context);
  if (inputTime->mSampleTime < 2000) return;  // the first cycle returns
  if (write(sock, "in", 2) != 2) _exit(83);
  if (output->mNumberBuffers > 0) std::memset(output->mBuffers[0].mData, 0x11, output->mBuffers[0].mDataByteSize);
  char byte = 0;
  if (read(sock, &byte, 1) == 1 && byte == 'x') _exit(0);  // the test's word: exit inside the cycle
}

// Stops itself with SIGSTOP in its second cycle, then answers.
void stopBody(void *context, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *inputTime,
              AudioBufferList *output, const AudioTimeStamp *) {
  if (inputTime->mSampleTime < 2000) return;
  raise(SIGSTOP);
  std::memset(output->mBuffers[0].mData, 0x22, output->mBuffers[0].mDataByteSize);
  (void)context;
}

// A second cycle, run on a thread of its own, with the client's answer.
struct SecondCycle {
  Buffers input, output;
  std::future<bool> ran;
  SecondCycle(IOChannelServer &server, UInt32 frames) {
    input.make({2}, frames);
    output.make({2}, frames);
    input.zero(frames);
    output.zero(frames);
    input.point({2}, frames);
    output.point({2}, frames);
    const AudioTimeStamp t1 = stampAt(1000), t2 = stampAt(3000);
    if (!server.runCycle(frames, t1, input.abl(), t1, output.abl(), t1)) ADD_FAILURE() << "first cycle";
    ran = std::async(std::launch::async, [&server, this, t2, frames] {
      return server.runCycle(frames, t2, input.abl(), t2, output.abl(), t2);
    });
  }
  std::uint32_t firstWord() {
    std::uint32_t w;
    std::memcpy(&w, output.data[0].data(), sizeof w);
    return w;
  }
};

// A client that dies inside a cycle (killed, or exiting) or ends the channel
// there, or a server that ends the channel meanwhile: the cycle answers false
// (within a liveness period of a death) and leaves the output alone; every
// later cycle answers false at once.
TEST(SharedIO, AClientThatGoesAwayMidCycleEndsItsChannel) {
  const IOShape shape = IOShape::of({2}, {2}, 64, 1);
  enum How { Killed, Exits, Ends, ServerEnds };  // in the cycle
  for (How how : {Killed, Exits, Ends, ServerEnds}) {
    SCOPED_TRACE(how);
    Client client;
    auto server = startClient(client, shape, attachAndServe<holdBody>);
    ASSERT_TRUE(server);
    SecondCycle cycle(*server, 64);
    char in[2];
    ASSERT_EQ(read(client.sock, in, 2), 2);  // inside the cycle
    if (how == Killed) kill(client.pid, SIGKILL);
    if (how == Exits) ASSERT_EQ(write(client.sock, "x", 1), 1);
    if (how == Ends) {
      // The client's end() waits for the cycle under way: end the channel
      // from the client's side as a client that gives up would, by its word.
      const int fd = server->fd();
      void *at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(at, MAP_FAILED);
      auto &control = *reinterpret_cast<simaudio::sharedio::Control *>(at);
      control.toServer.fetch_or(simaudio::sharedio::kEnded);
      syscall(SYS_futex, &control.toServer, FUTEX_WAKE, 1, nullptr, nullptr, 0);
      munmap(at, 4096);
    }
    // The server gives up on a client that hangs in its cycle (its program
    // disconnected, say), from another thread.
    if (how == ServerEnds) server->end();
    EXPECT_FALSE(cycle.ran.get());
    EXPECT_EQ(cycle.firstWord(), 0u) << "output of a client that went away";
    EXPECT_TRUE(server->ended());
    EXPECT_EQ(server->clientWent(), how != ServerEnds);
    const AudioTimeStamp t = stampAt(5000);
    EXPECT_FALSE(server->runCycle(64, t, cycle.input.abl(), t, cycle.output.abl(), t));
    server.reset();
    client.wait();
  }
}

// A stopped client is alive: the server waits for it through liveness
// checks, and once it continues the cycle completes with its output.
TEST(SharedIO, AStoppedClientIsWaitedFor) {
  const IOShape shape = IOShape::of({2}, {2}, 64, 1);
  Client client;
  auto server = startClient(client, shape, attachAndServe<stopBody>, std::chrono::milliseconds(1));
  ASSERT_TRUE(server);
  SecondCycle cycle(*server, 64);
  int status = 0;
  ASSERT_EQ(waitpid(client.pid, &status, WUNTRACED), client.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Several liveness checks find it alive (each period of waiting makes one).
  const std::uint64_t checked = server->livenessChecks();
  while (server->livenessChecks() < checked + 3) std::this_thread::yield();
  EXPECT_EQ(cycle.ran.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  kill(client.pid, SIGCONT);
  EXPECT_TRUE(cycle.ran.get());
  EXPECT_EQ(cycle.firstWord(), 0x22222222u);
  server.reset();
  status = client.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A hostile client: it maps the region itself, overwrites everything in it
// (control block, tables, both data areas) with garbage, tries to shrink and
// grow it, and answers each cycle. The server's cycles complete, with garbage
// output within the output buffers' bytes and nothing outside them touched;
// an answer word of garbage and a client that then exits end the channel.
int hostileMain(int sock, int, int fd, const IOShape &shape) {
  simaudio::sharedio::Layout layout;
  std::string error;
  if (!simaudio::sharedio::layoutOf(shape, layout, error)) return 84;
  if (ftruncate(fd, 0) == 0 || ftruncate(fd, static_cast<off_t>(layout.size * 2)) == 0) return 85;
  auto *region = static_cast<unsigned char *>(mmap(nullptr, layout.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (region == MAP_FAILED) return 86;
  auto &control = *reinterpret_cast<simaudio::sharedio::Control *>(region);
  std::mt19937 random(7);
  std::uint32_t seen = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::uint32_t posted;
    while ((posted = control.toClient.load()) == seen)
      syscall(SYS_futex, &control.toClient, FUTEX_WAIT, posted, nullptr, nullptr, 0);
    seen = posted;
    // Everything but the two words, then the words: garbage first (an answer
    // that is no cycle's), then the answer.
    const std::uint64_t words[][2] = {{offsetof(simaudio::sharedio::Control, toClient), 4},
                                      {offsetof(simaudio::sharedio::Control, toServer), 4}};
    for (std::uint64_t k = 0; k < layout.size; ++k)
      if (!(k >= words[0][0] && k < words[0][0] + words[0][1]) && !(k >= words[1][0] && k < words[1][0] + words[1][1]))
        region[k] = static_cast<unsigned char>(random());
    control.toServer.store(0x7edcba98u);
    // Descriptors that point far outside the region, counts beyond the shape.
    control.inputCount = control.outputCount = 0xffffffffu;
    auto *table = reinterpret_cast<simaudio::sharedio::Buffer *>(region + layout.outputTable);
    for (UInt32 i = 0; i < shape.outputBuffers; ++i) table[i] = {8, 0xffffffffu, 0x7fffffff00000000ull};
    control.toServer.store(cycle < 2 ? seen : 0x12345u);  // the last answer is garbage
    syscall(SYS_futex, &control.toServer, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  (void)sock;
  return 0;  // exits
}

TEST(SharedIO, AHostileClientCannotMakeTheServerReachOutside) {
  const IOShape shape = IOShape::of({2, 2}, {2, 4}, 128, 2);
  Client client;
  auto server = startClient(client, shape, hostileMain, std::chrono::milliseconds(5));
  ASSERT_TRUE(server);
  Buffers input, output;
  input.make({2, 2}, 128, 2);
  output.make({2, 4}, 128, 1);
  for (auto &b : output.data) std::fill(b.begin(), b.end(), 0.5f);
  input.zero(128);
  input.point({2, 2}, 128, 2);
  const UInt32 frames = 100;
  for (int cycle = 0; cycle < 3; ++cycle) {
    output.point({2, 4}, frames);
    const AudioTimeStamp t = stampAt(1000.0 * (cycle + 1));
    EXPECT_EQ(server->runCycle(frames, t, input.abl(), t, output.abl(), t), cycle < 2) << cycle;
    for (size_t s = 0; s < output.data.size(); ++s) {
      const size_t used = size_t{frames} * (s == 0 ? 2 : 4);
      EXPECT_TRUE(std::all_of(output.data[s].begin() + static_cast<std::ptrdiff_t>(used), output.data[s].end(),
                              [](Float32 f) { return f == 0.5f; }))
          << "written past stream " << s << "'s cycle";
      EXPECT_EQ(output.abl()->mBuffers[s].mDataByteSize, used * 4);
      EXPECT_EQ(output.abl()->mBuffers[s].mData, output.data[s].data());
    }
  }
  const int status = client.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "hostile client: " << status;
}

// The client side checks the server's tables too: a descriptor outside the
// region or a count beyond the shape is answered without calling the IOProc.
std::atomic<int> gCalls{0};
void countBody(void *, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *, AudioBufferList *,
               const AudioTimeStamp *) {
  gCalls.fetch_add(1);
}

TEST(SharedIO, AClientChecksTheServersTables) {
  const IOShape shape = IOShape::of({2}, {2}, 64, 1);
  std::string error;
  auto server = IOChannelServer::create(shape, getpid(), error);
  ASSERT_TRUE(server) << error;
  auto client = IOChannelClient::attach(server->fd(), shape, countBody, nullptr, error);
  ASSERT_TRUE(client) << error;
  simaudio::sharedio::Layout layout;
  ASSERT_TRUE(simaudio::sharedio::layoutOf(shape, layout, error));
  auto *region =
      static_cast<unsigned char *>(mmap(nullptr, layout.size, PROT_READ | PROT_WRITE, MAP_SHARED, server->fd(), 0));
  ASSERT_NE(region, MAP_FAILED);
  auto &control = *reinterpret_cast<simaudio::sharedio::Control *>(region);
  auto *inTable = reinterpret_cast<simaudio::sharedio::Buffer *>(region + layout.inputTable);
  const struct {
    const char *what;
    UInt32 count;
    simaudio::sharedio::Buffer buffer;
    int calls;
  } cases[] = {
      {"a good buffer", 1, {2, 512, 0}, 1},
      {"a buffer without data", 1, {2, 512, simaudio::sharedio::kNoData}, 1},
      {"past the area's end", 1, {2, 512, layout.inputAreaBytes - 100}, 0},
      {"an offset past the region", 1, {2, 16, 1ull << 40}, 0},
      {"bytes that wrap", 1, {2, 0xffffffffu, 64}, 0},
      {"more buffers than the shape", 2, {2, 16, 0}, 0},
  };
  std::uint32_t cycle = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    gCalls = 0;
    control.inputCount = c.count;
    control.outputCount = 0;
    inTable[0] = c.buffer;
    control.toClient.store(++cycle);
    syscall(SYS_futex, &control.toClient, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    while (control.toServer.load() != cycle) std::this_thread::yield();  // answered either way
    EXPECT_EQ(gCalls.load(), c.calls);
  }
  munmap(region, layout.size);
}

// Shapes beyond a device's IO buffer limits are refused, as is a client
// process that doesn't exist.
TEST(SharedIO, CreateRefusesWhatCannotRun) {
  std::string error;
  EXPECT_FALSE(IOChannelServer::create(IOShape::of({4097}, {}, 4096, 1), getpid(), error));
  EXPECT_NE(error.find("more than 64 MB"), std::string::npos) << error;
  EXPECT_FALSE(IOChannelServer::create(IOShape::of({1}, {1}, 16, 0xffffffffu), getpid(), error));
  EXPECT_NE(error.find("buffers, more than"), std::string::npos) << error;
  EXPECT_TRUE(IOChannelServer::create(IOShape::of({4096}, {4096}, 4096, 1), getpid(), error)) << error;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(IOChannelServer::create(IOShape::of({1}, {1}, 16, 1), child, error));
  EXPECT_NE(error.find("pidfd_open"), std::string::npos) << error;
  // A client can't attach with another shape than the region's.
  auto server = IOChannelServer::create(IOShape::of({2}, {2}, 64, 1), getpid(), error);
  ASSERT_TRUE(server) << error;
  EXPECT_FALSE(IOChannelClient::attach(server->fd(), IOShape::of({2}, {2}, 32, 1), countBody, nullptr, error));
  EXPECT_FALSE(IOChannelClient::attach(server->fd(), IOShape::of({2}, {2}, 1 << 20, 1), countBody, nullptr, error));
}

// ---- the client's cycle path is real-time safe ----

// On its first cycle the body starts the probe and forbids every system call
// but futex and the write to the socket; on the tenth it reports the probe's
// counts and ends the process. Every cycle between ran the channel's whole
// loop (wait, tables, zeroing, answer, wake) under the filter.
void probeBody(void *context, const AudioTimeStamp *, const AudioBufferList *input, const AudioTimeStamp *,
               AudioBufferList *output, const AudioTimeStamp *) {
  static int cycles = 0;
  const int sock = *static_cast<int *>(context);
  if (++cycles == 1) {
    drivertest::BeginRealtimeProbe();
    if (!drivertest::ForbidSystemCalls(sock, true)) syscall(SYS_exit_group, 87);
    return;
  }
  // Work as an IOProc does: output from input.
  for (UInt32 i = 0; i < output->mNumberBuffers && i < input->mNumberBuffers; ++i)
    if (input->mBuffers[i].mData && output->mBuffers[i].mData)
      std::memcpy(output->mBuffers[i].mData, input->mBuffers[i].mData,
                  std::min(input->mBuffers[i].mDataByteSize, output->mBuffers[i].mDataByteSize));
  if (cycles < 10) return;
  const drivertest::RealtimeCounts counts = drivertest::EndRealtimeProbe();
  syscall(SYS_write, sock, &counts, sizeof counts);
  syscall(SYS_exit_group, 0);
}

TEST(SharedIO, TheClientsCyclePathTakesNoLockAllocatesNothingAndOnlyWaitsAndWakes) {
#if defined(SIMAUDIO_THREAD_SANITIZER)
  GTEST_SKIP() << "system calls of the thread sanitizer's runtime";
#endif
  if (const std::string refused = drivertest::SystemCallFilterRefusal(); !refused.empty()) GTEST_SKIP() << refused;
  const IOShape shape = IOShape::of({8}, {8}, 512, 2);
  Client client;
  auto server = startClient(client, shape, attachAndServe<probeBody>);
  ASSERT_TRUE(server);
  Buffers input, output;
  input.make({8}, 512, 2);
  output.make({8}, 512, 1);
  input.zero(512);
  for (int cycle = 1; cycle <= 10; ++cycle) {
    for (Float32 &f : input.data[0]) f = static_cast<Float32>(cycle);
    input.point({8}, 512, 2, cycle % 2 == 0);
    output.point({8}, 512);
    const AudioTimeStamp t = stampAt(512.0 * cycle);
    const bool ran = server->runCycle(512, t, input.abl(), t, output.abl(), t);
    // The tenth cycle's client ends its process inside the IOProc.
    EXPECT_EQ(ran, cycle < 10) << cycle;
    if (cycle > 1 && cycle < 10) EXPECT_EQ(output.data[0][0], static_cast<Float32>(cycle)) << cycle;
  }
  drivertest::RealtimeCounts counts{-1, -1};
  EXPECT_EQ(recv(client.sock, &counts, sizeof counts, MSG_DONTWAIT), static_cast<ssize_t>(sizeof counts));
  const int status = client.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "client killed by signal " << WTERMSIG(status)
                                 << (WTERMSIG(status) == SIGSYS ? " (a system call in the cycle path)" : "");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.locks, 0);
}

// The filter with futex allowed still bites on anything else.
TEST(SharedIO, TheFutexFilterKillsAnyOtherSystemCall) {
  if (const std::string refused = drivertest::SystemCallFilterRefusal(); !refused.empty()) GTEST_SKIP() << refused;
  const pid_t child = fork();
  if (child == 0) {
    if (!drivertest::ForbidSystemCalls(-1, true)) syscall(SYS_exit_group, 99);
    std::uint32_t word = 0;
    syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);  // allowed
    syscall(SYS_getppid);
    syscall(SYS_exit_group, 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

// ---- a device's IO thread with a remote IOProc ----

// Doubles the input into the output (the first stream of each) and tells the
// test of each cycle.
void doubleBody(void *context, const AudioTimeStamp *, const AudioBufferList *input, const AudioTimeStamp *,
                AudioBufferList *output, const AudioTimeStamp *) {
  const auto *in = static_cast<const Float32 *>(input->mBuffers[0].mData);
  auto *out = static_cast<Float32 *>(output->mBuffers[0].mData);
  for (UInt32 i = 0; in && i < output->mBuffers[0].mDataByteSize / sizeof(Float32); ++i) out[i] = in[i] * 2;
  if (write(*static_cast<int *>(context), "c", 1) != 1) _exit(88);
}

// The server's own IO thread runs a forked client's IOProc in the model of
// this process: what it writes reaches the device; when the client is killed
// the IOProc stops (the device with it, it being the last) without anyone
// destroying it, and its owner destroys it afterwards.
TEST(SharedIO, ADevicesIOThreadRunsARemoteIOProc) {
  char name[] = "/tmp/simaudio-shared-io-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string dir = name, file = dir + "/system.json", recording = dir + "/recorded.f32";
  std::ofstream(file) << R"({"clock": "simulated", "devices": [{"id": 40, "uid": "dev", "input": [2], "output": [2],
    "nominalRate": 48000.0, "bufferFrameSize": 64, "signal": {"constant": [0.25, -0.5]}, "record": "recorded.f32"}]})";
  setenv("SIMAUDIO_SYSTEM_FILE", file.c_str(), 1);
  setenv("SIMAUDIO_IN_PROCESS", "1", 1);
  // The client first: a child of a process that runs no threads yet.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  Client client;
  client.pid = fork();
  if (client.pid == 0) {
    close(pair[0]);
    IOShape shape;
    const int fd = receiveFd(pair[1], &shape, sizeof shape);
    static int sock = pair[1];
    std::string error;
    auto channel = IOChannelClient::attach(fd, shape, doubleBody, &sock, error);
    for (;;) pause();  // until killed
  }
  close(pair[1]);
  client.sock = pair[0];

  simaudio::RemoteIOProc remote;
  std::string error;
  ASSERT_EQ(simaudio::createRemoteIOProc(40, client.pid, simaudio::executableOf(client.pid), remote, error), 0)
      << error;
  EXPECT_EQ(remote.shape, IOShape::of({2}, {2}, 4096, 1));
  ASSERT_TRUE(sendFd(client.sock, remote.fd, &remote.shape, sizeof remote.shape));

  // The device's running state, as its listeners hear it.
  struct Running {
    std::mutex m;
    std::condition_variable changed;
    UInt32 value = 0;
  } running;
  const AudioObjectPropertyAddress gone = {kAudioDevicePropertyDeviceIsRunningSomewhere,
                                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  auto listener = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *data) -> OSStatus {
    auto &r = *static_cast<Running *>(data);
    UInt32 value = 0, size = sizeof value;
    const AudioObjectPropertyAddress a = {kAudioDevicePropertyDeviceIsRunningSomewhere, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    AudioObjectGetPropertyData(40, &a, 0, nullptr, &size, &value);
    std::lock_guard<std::mutex> lock(r.m);
    r.value = value;
    r.changed.notify_all();
    return 0;
  };
  ASSERT_EQ(AudioObjectAddPropertyListener(40, &gone, listener, &running), 0);

  ASSERT_EQ(AudioDeviceStart(40, remote.id), 0);
  {
    std::lock_guard<std::mutex> lock(running.m);
    EXPECT_EQ(running.value, 1u) << "the start was not announced";
  }
  char cycles[21];  // the 21st cycle's word: the 20th cycle was answered
  for (size_t got = 0; got < sizeof cycles;) {
    const ssize_t n = read(client.sock, cycles, sizeof cycles - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  kill(client.pid, SIGKILL);
  client.wait();
  {
    std::unique_lock<std::mutex> lock(running.m);
    EXPECT_TRUE(running.changed.wait_for(lock, std::chrono::seconds(60), [&] { return running.value == 0; }));
  }
  EXPECT_EQ(AudioDeviceDestroyIOProcID(40, remote.id), 0);
  AudioObjectRemovePropertyListener(40, &gone, listener, &running);

  // At least the 20 cycles the client told of went to the device, doubled.
  std::ifstream in(recording, std::ios::binary);
  std::vector<Float32> recorded;
  for (Float32 f; in.read(reinterpret_cast<char *>(&f), sizeof f);) recorded.push_back(f);
  ASSERT_GE(recorded.size(), 20u * 64 * 2);
  size_t wrong = 0;
  for (size_t i = 0; i < 20u * 64 * 2; ++i) wrong += recorded[i] != (i % 2 ? -1.0f : 0.5f);
  EXPECT_EQ(wrong, 0u);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
