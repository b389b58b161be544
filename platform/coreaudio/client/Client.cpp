// The client side of the simulated audio server (Client.h).
//
// Two connections per process to the server of its system file: calls, made
// one at a time (callMutex) by whichever thread makes them, which reads its
// own answer; and notifications, read by a reader thread that queues them for
// the listener thread. The listener thread calls the program's listeners with
// no lock held, so a listener may make calls of its own. When the server goes away (killed, or ended on
// request) the reader tells the system object's listeners that the service
// restarted ('srst'); the next call starts a new server and registers this
// process's listeners with it again.
#include "client/Client.h"

#include "server/Server.h"
#include "store/SystemFile.h"

#include <Block.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace simaudio {
namespace {

// Which form a process takes when its environment does not say.
constexpr bool kInProcessByDefault = false;

std::atomic<int> gMode{-1};  // -1: not read yet; 0: client; 1: in process

}  // namespace

bool inProcess() {
  int mode = gMode.load(std::memory_order_acquire);
  if (mode < 0) {
    const char *v = std::getenv(kInProcessVariable);
    int want = kInProcessByDefault ? 1 : 0;
    if (v && *v) want = std::strcmp(v, "0") != 0 ? 1 : 0;
    gMode.compare_exchange_strong(mode, want, std::memory_order_acq_rel);
    mode = gMode.load(std::memory_order_acquire);
  }
  return mode == 1;
}

void setInProcess() {
  gMode.store(1, std::memory_order_release);
}

namespace client {
namespace {

using protocol::Frame;
using protocol::Message;
using protocol::Reader;
using protocol::Writer;

struct Listener {
  UInt64 token = 0;
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  AudioObjectPropertyListenerProc proc = nullptr;
  void *clientData = nullptr;
  AudioObjectPropertyListenerBlock block = nullptr;  // our own copy
  const void *origin = nullptr;                      // the block as the caller added it
  dispatch_queue_t queue = nullptr;
  ~Listener() {
    if (block) Block_release(block);
  }
};

// What the listener thread delivers: a notification for one listener, or the
// restart of the service to every listener of the system object's 'srst'.
struct Event {
  bool restart = false;
  UInt64 token = 0;
  AudioObjectID object = 0;
  std::vector<AudioObjectPropertyAddress> addresses;
};

// Shared by the calls (through State) and the reader thread, which is
// detached: the last of them to let go closes the sockets.
struct Connection {
  int fd = -1;      // calls and their answers; callMutex
  int events = -1;  // notifications, read by the reader thread
  std::mutex m;     // guards the members below
  bool dead = false;
  ~Connection() {
    if (fd >= 0) ::close(fd);
    if (events >= 0) ::close(events);
  }
};

struct State {
  std::mutex callMutex;  // one call on the wire at a time; guards conn, serial, place
  std::shared_ptr<Connection> conn;
  UInt32 serial = 0;
  bool placed = false;
  std::string file;
  protocol::Place place;

  std::mutex listenersMutex;  // guards the members below; never held while calling out
  std::vector<std::shared_ptr<Listener>> listeners;
  UInt64 nextToken = 1;
  // The listener the listener thread is calling now, so that its removal
  // returns only once the call is over (the program may then free what it
  // gave the listener).
  const Listener *calling = nullptr;
  std::condition_variable callOver;
  std::thread::id dispatcher;

  std::mutex eventsMutex;  // guards events and dispatcherStarted
  std::condition_variable eventsPending;
  std::deque<Event> events;
  bool dispatcherStarted = false;
};

// Never destroyed: threads of ours may run while the process exits.
State &state() {
  static auto *s = new State;
  return *s;
}

[[noreturn]] void stop(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(kSystemFileExitStatus);
}

bool matches(const AudioObjectPropertyAddress &want, const AudioObjectPropertyAddress &got) {
  auto one = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == wildcard || b == wildcard || a == b; };
  return one(want.mSelector, got.mSelector, kAudioObjectPropertySelectorWildcard) &&
         one(want.mScope, got.mScope, kAudioObjectPropertyScopeWildcard) &&
         one(want.mElement, got.mElement, kAudioObjectPropertyElementWildcard);
}

void invoke(const Listener &l, AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses) {
  if (l.proc)
    l.proc(object, count, addresses, l.clientData);
  else if (l.block)
    l.block(count, addresses);
}

void dispatchLoop() {
  State &st = state();
  for (;;) {
    Event e;
    {
      std::unique_lock<std::mutex> lock(st.eventsMutex);
      st.eventsPending.wait(lock, [&] { return !st.events.empty(); });
      e = std::move(st.events.front());
      st.events.pop_front();
    }
    std::vector<std::shared_ptr<Listener>> due;
    {
      std::lock_guard<std::mutex> lock(st.listenersMutex);
      for (const auto &l : st.listeners) {
        if (e.restart ? l->object == kAudioObjectSystemObject &&
                            matches(l->address, {kAudioHardwarePropertyServiceRestarted,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain})
                      : l->token == e.token)
          due.push_back(l);
      }
    }
    const AudioObjectPropertyAddress restarted = {kAudioHardwarePropertyServiceRestarted,
                                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    for (const auto &l : due) {
      {
        // Removed since it was found: not called.
        std::lock_guard<std::mutex> lock(st.listenersMutex);
        st.dispatcher = std::this_thread::get_id();
        if (std::find(st.listeners.begin(), st.listeners.end(), l) == st.listeners.end()) continue;
        st.calling = l.get();
      }
      if (e.restart)
        invoke(*l, kAudioObjectSystemObject, 1, &restarted);
      else
        invoke(*l, e.object, static_cast<UInt32>(e.addresses.size()), e.addresses.data());
      std::lock_guard<std::mutex> lock(st.listenersMutex);
      st.calling = nullptr;
      st.callOver.notify_all();
    }
  }
}

void post(Event e) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.eventsMutex);
  if (!st.dispatcherStarted) {
    std::thread(dispatchLoop).detach();
    st.dispatcherStarted = true;
  }
  st.events.push_back(std::move(e));
  st.eventsPending.notify_one();
}

bool postNotification(Frame &f) {
  if (f.header.type != static_cast<UInt32>(Message::Notify) || f.header.serial != 0) return false;
  Reader r(f.body);
  Event e;
  e.token = r.u64();
  e.object = r.u32();
  const UInt32 count = r.u32();
  for (UInt32 i = 0; r.ok() && i < count && i < 64; ++i) e.addresses.push_back(r.address());
  f.closeFds();
  if (r.ok() && !e.addresses.empty()) post(std::move(e));
  return true;
}

// The server's end shows on both connections; the reader tells the listeners.
void readLoop(std::shared_ptr<Connection> c) {
  Frame f;
  while (protocol::receiveFrame(c->events, f))
    if (!postNotification(f)) f.closeFds();
  f.closeFds();
  {
    std::lock_guard<std::mutex> lock(c->m);
    c->dead = true;
  }
  endIO();  // the server's IO threads are gone with it
  Event e;
  e.restart = true;
  post(std::move(e));
}

// Caller holds callMutex.
OSStatus roundTrip(Connection &c, Message type, const Writer &request, Frame *response, const std::vector<int> &fds) {
  State &st = state();
  UInt32 serial = ++st.serial;
  if (serial == 0) serial = ++st.serial;
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (c.dead) return kAudioHardwareNotRunningError;
  }
  if (request.bytes.size() > protocol::kMaxBody) return kAudioHardwareIllegalOperationError;
  Frame f;
  bool answered = protocol::sendFrame(c.fd, type, serial, 0, request.bytes, fds);
  while (answered) {
    answered = protocol::receiveFrame(c.fd, f);
    if (answered && f.header.serial == serial && f.header.type == static_cast<UInt32>(type)) break;
    if (answered && !postNotification(f)) f.closeFds();  // an answer to no call of ours
  }
  if (!answered) {
    // The server is gone: the reader sees it too (and says so to the listeners).
    std::lock_guard<std::mutex> lock(c.m);
    c.dead = true;
    ::shutdown(c.events, SHUT_RDWR);
    return kAudioHardwareNotRunningError;
  }
  const OSStatus status = f.header.status;
  if (response)
    *response = std::move(f);
  else
    f.closeFds();
  return status;
}

// ---- finding or starting the server ------------------------------------------

std::string serverExecutable() {
  if (const char *p = std::getenv("SIMAUDIO_SERVER_PATH"); p && *p) return p;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&inProcess), &info) && info.dli_fname) {
    std::string lib = info.dli_fname;
    const size_t slash = lib.rfind('/');
    return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/simaudio-server";
  }
  return "simaudio-server";
}

}  // namespace

std::string startServer(const std::string &file) {
  const std::string exe = serverExecutable();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return "simaudio: cannot start the audio server: " + std::string(strerror(errno));
  // Everything the child needs is made before fork: it only calls what is
  // safe in a child of a threaded process.
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    if (std::strncmp(*e, "SIMAUDIO_SERVER_SPAWNED=", 24) != 0) env.emplace_back(*e);
  env.emplace_back("SIMAUDIO_SERVER_SPAWNED=1");
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = exe, a1 = "run", a2 = file;
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  const std::string failed = "simaudio: cannot run the audio server " + exe + "\n";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return "simaudio: cannot start the audio server: " + std::string(strerror(errno));
  }
  if (child == 0) {
    // A session of its own, and not our child: it outlives us and is reaped by init.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(pipeFds[1], 2);  // its first line: "ready", "running" or why it could not start
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv, envp.data());
    if (::write(2, failed.data(), failed.size()) < 0) ::_exit(127);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  int ignored;
  while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
  }
  std::string said;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < 65536) said.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // Lines before "ready" are what the server said while it loaded the file
  // (a plug-in it skipped): shown by the program that started it, which
  // would have said them itself had it loaded the file.
  const size_t lastLine = said.size() < 2 ? std::string::npos : said.rfind('\n', said.size() - 2);
  const std::string last = lastLine == std::string::npos ? said : said.substr(lastLine + 1);
  if (last == "ready\n" || last == "running\n") {
    if (lastLine != std::string::npos) std::fwrite(said.data(), 1, lastLine + 1, stderr);
    return {};
  }
  while (!said.empty() && said.back() == '\n') said.pop_back();
  if (said.empty()) return "simaudio: the audio server " + exe + " did not start";
  return said;
}

UInt64 hello(int fd, const std::string &canonical) {
  Writer w;
  w.u32(protocol::kVersion);
  w.text(canonical);
  w.u32(static_cast<UInt32>(::getpid()));
  w.text(thisExecutable());
  if (!protocol::sendFrame(fd, Message::Hello, 1, 0, w.bytes)) return 0;
  Frame f;
  if (!protocol::receiveFrame(fd, f)) return 0;
  f.closeFds();
  Reader r(f.body);
  r.u32();
  const UInt64 key = r.u64();
  return f.header.type == static_cast<UInt32>(Message::Hello) && f.header.status == 0 && r.ok() ? key : 0;
}

namespace {

// The session's notification connection, or -1.
int attach(const std::string &socket, UInt64 key) {
  const int fd = protocol::connectSocket(socket);
  if (fd < 0) return -1;
  Writer w;
  w.u64(key);
  Frame f;
  if (!protocol::sendFrame(fd, Message::Attach, 1, 0, w.bytes) || !protocol::receiveFrame(fd, f) ||
      f.header.status != 0) {
    f.closeFds();
    ::close(fd);
    return -1;
  }
  f.closeFds();
  return fd;
}

// The live connection, made (and the server started) when there is none.
// Caller holds callMutex.
std::shared_ptr<Connection> connected() {
  State &st = state();
  if (st.conn) {
    bool dead;
    {
      std::lock_guard<std::mutex> lock(st.conn->m);
      dead = st.conn->dead;
    }
    if (!dead) return st.conn;
    st.conn.reset();
  }
  if (!st.placed) {
    const char *path = std::getenv(kSystemFileVariable);
    if (!path) stop(std::string("simaudio: ") + kSystemFileVariable + " is not set");
    std::string error;
    st.place = protocol::placeOf(path, error);
    if (!error.empty()) stop("simaudio: " + error);
    st.file = path;
    st.placed = true;
  }
  // A server that is ending as we come (idle) drops us: start one and try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = protocol::connectSocket(st.place.socket);
    if (fd >= 0) {
      const UInt64 key = hello(fd, st.place.canonical);
      const int events = key ? attach(st.place.socket, key) : -1;
      if (events >= 0) {
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        c->events = events;
        std::thread(readLoop, c).detach();
        st.conn = c;
        // This process's listeners, registered with the server it had before.
        std::vector<std::shared_ptr<Listener>> all;
        {
          std::lock_guard<std::mutex> lock(st.listenersMutex);
          all = st.listeners;
        }
        for (const auto &l : all) {
          Writer w;
          w.u32(l->object);
          w.address(l->address);
          w.u64(l->token);
          roundTrip(*c, Message::AddListener, w, nullptr, {});
        }
        return c;
      }
      ::close(fd);
    }
    if (std::string line = startServer(st.file); !line.empty()) stop(line);
  }
  stop("simaudio: the audio server for " + st.file + " does not answer");
}

// A call's request prefix: object and address.
Writer objectAddress(AudioObjectID object, const AudioObjectPropertyAddress &a) {
  Writer w;
  w.u32(object);
  w.address(a);
  return w;
}

}  // namespace

OSStatus call(Message type, const Writer &request, Frame *response, const std::vector<int> &fds) {
  State &st = state();
  std::lock_guard<std::mutex> lock(st.callMutex);
  std::shared_ptr<Connection> c = connected();
  return roundTrip(*c, type, request, response, fds);
}

Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress *address) {
  if (!address) return 0;
  Frame f;
  if (call(Message::HasProperty, objectAddress(object, *address), &f) != 0) return 0;
  Reader r(f.body);
  const UInt32 answer = r.u32();
  return r.ok() && answer ? 1 : 0;
}

OSStatus isSettable(AudioObjectID object, const AudioObjectPropertyAddress *address, Boolean *out) {
  if (!address || !out) return kAudioHardwareIllegalOperationError;
  Frame f;
  if (OSStatus st = call(Message::IsSettable, objectAddress(object, *address), &f)) return st;
  Reader r(f.body);
  const UInt32 answer = r.u32();
  if (!r.ok()) return kAudioHardwareIllegalOperationError;
  *out = answer ? 1 : 0;
  return 0;
}

OSStatus getSize(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                 const void *qualifier, UInt32 *outSize) {
  if (!address || !outSize) return kAudioHardwareIllegalOperationError;
  Writer w = objectAddress(object, *address);
  if (!protocol::writePayload(w, protocol::carriesCFQualifier(address->mSelector), qualifierSize, qualifier))
    return kAudioHardwareIllegalOperationError;
  Frame f;
  if (OSStatus st = call(Message::GetSize, w, &f)) return st;
  Reader r(f.body);
  const UInt32 size = r.u32();
  if (!r.ok()) return kAudioHardwareIllegalOperationError;
  *outSize = size;
  return 0;
}

OSStatus getData(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                 const void *qualifier, UInt32 *ioSize, void *out) {
  if (!address || !ioSize || !out) return kAudioHardwareIllegalOperationError;
  Writer w = objectAddress(object, *address);
  if (!protocol::writePayload(w, protocol::carriesCFQualifier(address->mSelector), qualifierSize, qualifier))
    return kAudioHardwareIllegalOperationError;
  w.u32(std::min(*ioSize, protocol::kMaxPropertyData));
  Frame f;
  if (OSStatus st = call(Message::GetData, w, &f)) return st;
  Reader r(f.body);
  const UInt32 size = r.u32();
  std::vector<unsigned char> data;
  CFTypeRef made = nullptr;
  if (!r.ok() || !protocol::readPayload(r, data, made) || data.size() > *ioSize) {
    if (made) CFRelease(made);
    return kAudioHardwareIllegalOperationError;
  }
  if (!data.empty()) std::memcpy(out, data.data(), data.size());  // a CF value: the caller owns `made`
  *ioSize = made ? static_cast<UInt32>(sizeof made) : std::min(size, static_cast<UInt32>(data.size()));
  return 0;
}

OSStatus setData(AudioObjectID object, const AudioObjectPropertyAddress *address, UInt32 qualifierSize,
                 const void *qualifier, UInt32 size, const void *data) {
  if (!address || !data) return kAudioHardwareIllegalOperationError;
  Writer w = objectAddress(object, *address);
  if (!protocol::writePayload(w, protocol::carriesCFQualifier(address->mSelector), qualifierSize, qualifier) ||
      !protocol::writePayload(w, protocol::carriesCFData(address->mSelector), size, data))
    return kAudioHardwareIllegalOperationError;
  return call(Message::SetData, w);
}

OSStatus createAggregate(CFDictionaryRef description, AudioObjectID *outDevice) {
  if (!description || !outDevice) return kAudioHardwareIllegalOperationError;
  Writer w;
  if (!protocol::writeCF(w, description)) return kAudioHardwareIllegalOperationError;
  Frame f;
  if (OSStatus st = call(Message::CreateAggregate, w, &f)) return st;
  Reader r(f.body);
  const UInt32 id = r.u32();
  if (!r.ok()) return kAudioHardwareIllegalOperationError;
  *outDevice = id;
  return 0;
}

OSStatus destroyAggregate(AudioObjectID device) {
  Writer w;
  w.u32(device);
  return call(Message::DestroyAggregate, w);
}

namespace {

OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress &address, std::shared_ptr<Listener> l) {
  State &st = state();
  l->object = object;
  l->address = address;
  {
    // Known before the server can notify it.
    std::lock_guard<std::mutex> lock(st.listenersMutex);
    l->token = st.nextToken++;
    st.listeners.push_back(l);
  }
  Writer w = objectAddress(object, address);
  w.u64(l->token);
  const OSStatus status = call(Message::AddListener, w);
  if (status != 0) {
    std::lock_guard<std::mutex> lock(st.listenersMutex);
    std::erase(st.listeners, l);
  }
  return status;
}

template <class Same>
OSStatus remove(AudioObjectID object, const AudioObjectPropertyAddress &address, Same &&same) {
  State &st = state();
  std::shared_ptr<Listener> removed;  // released after unlocking
  {
    std::unique_lock<std::mutex> lock(st.listenersMutex);
    auto it = std::find_if(st.listeners.begin(), st.listeners.end(), [&](const auto &l) {
      return l->object == object && l->address.mSelector == address.mSelector && l->address.mScope == address.mScope &&
             l->address.mElement == address.mElement && same(*l);
    });
    if (it == st.listeners.end()) return kAudioHardwareIllegalOperationError;
    removed = *it;
    st.listeners.erase(it);
    // A call under way ends first, unless this is the listener removing itself.
    if (std::this_thread::get_id() != st.dispatcher)
      st.callOver.wait(lock, [&] { return st.calling != removed.get(); });
  }
  Writer w = objectAddress(object, address);
  w.u64(removed->token);
  call(Message::RemoveListener, w);  // a server that is gone has forgotten it already
  return 0;
}

}  // namespace

OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress *address,
                     AudioObjectPropertyListenerProc proc, void *clientData) {
  if (!address || !proc) return kAudioHardwareIllegalOperationError;
  auto l = std::make_shared<Listener>();
  l->proc = proc;
  l->clientData = clientData;
  return add(object, *address, std::move(l));
}

OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress *address,
                        AudioObjectPropertyListenerProc proc, void *clientData) {
  if (!address || !proc) return kAudioHardwareIllegalOperationError;
  return remove(object, *address, [&](const Listener &l) { return l.proc == proc && l.clientData == clientData; });
}

OSStatus addListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *address, dispatch_queue_t queue,
                          AudioObjectPropertyListenerBlock block) {
  if (!address || !block) return kAudioHardwareIllegalOperationError;
  auto l = std::make_shared<Listener>();
  l->block = Block_copy(block);
  l->origin = reinterpret_cast<const void *>(block);
  l->queue = queue;  // the stand-in has no dispatch queues: blocks run on the listener thread
  return add(object, *address, std::move(l));
}

OSStatus removeListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress *address, dispatch_queue_t queue,
                             AudioObjectPropertyListenerBlock block) {
  if (!address || !block) return kAudioHardwareIllegalOperationError;
  return remove(object, *address, [&](const Listener &l) {
    return l.block && l.queue == queue && l.origin == reinterpret_cast<const void *>(block);
  });
}

int processPath(int pid, char *buffer, size_t size) {
  Writer w;
  w.s32(pid);
  w.u32(static_cast<UInt32>(std::min<size_t>(size, protocol::kMaxPropertyData)));
  Frame f;
  if (call(Message::ProcessPath, w, &f) != 0) return EIO;
  Reader r(f.body);
  const int error = r.s32();
  const std::string path = r.text();
  if (!r.ok()) return EIO;
  if (error) return error;
  if (path.size() + 1 > size) return ENAMETOOLONG;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int productVersion(char *buffer, size_t size, size_t *length) {
  Writer w;
  w.u32(buffer ? static_cast<UInt32>(std::min<size_t>(size, protocol::kMaxPropertyData)) : 0);
  Frame f;
  if (call(Message::ProductVersion, w, &f) != 0) return EIO;
  Reader r(f.body);
  const int error = r.s32();
  const std::string version = r.text();
  if (!r.ok()) return EIO;
  if (error) return error;
  if (buffer && version.size() + 1 > size) return ENOMEM;
  if (buffer) std::memcpy(buffer, version.c_str(), version.size() + 1);
  *length = version.size();
  return 0;
}

int sysctlInteger(const char *name, int *value) {
  Writer w;
  w.text(name);
  Frame f;
  if (call(Message::SysctlInteger, w, &f) != 0) return EIO;
  Reader r(f.body);
  const int error = r.s32();
  const int v = r.s32();
  if (!r.ok()) return EIO;
  if (!error) *value = v;
  return error;
}

}  // namespace client
}  // namespace simaudio
