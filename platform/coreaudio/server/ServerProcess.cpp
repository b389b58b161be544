// The server process (ServerProcess.h): the listening socket, one thread per
// connected program reading its calls and one writing its answers and
// notifications, the calls' handlers, and the end of the process when it has
// been idle or is told to end.
//
// Locks: gLoop guards the connection count and the idle clock; gListeners
// the listener registry (held while a notification is queued, which never
// blocks); each connection's queue has its own. The model's own calls are
// made with none of them held.
#include "server/ServerProcess.h"

#include "client/Client.h"
#include "server/Server.h"
#include "server/ServerIO.h"
#include "server/Simulator.h"
#include "store/SystemFile.h"

#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace simaudio::server {

using protocol::Frame;
using protocol::Message;
using protocol::Reader;
using protocol::Writer;

namespace {

// What a program may have queued and not read before it is disconnected.
constexpr size_t kMaxQueued = 8u << 20;
// Listeners one program may have registered at once.
constexpr size_t kMaxListeners = 4096;
// Connections at once (each has a thread): more are closed as they come.
constexpr size_t kMaxConnections = 1024;

std::atomic<bool> gShutdown{false};

// Held while an aggregate is created and while a program's process object is
// added: a creation picks its ID from the next free one before it adds the
// device, and a process object taking that ID meanwhile would refuse it.
std::mutex &gObjectIDs = *new std::mutex;
int gWake[2] = {-1, -1};  // written to wake the accept loop

void wakeLoop() {
  const char c = 1;
  if (gWake[1] >= 0 && ::write(gWake[1], &c, 1) < 0) {
    // Full: the loop wakes anyway.
  }
}

// ---- listeners of programs ------------------------------------------------------

struct Registered {
  Session *session = nullptr;
  UInt64 token = 0;
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
};

std::mutex &gListeners = *new std::mutex;             // guards the two below
auto &gRegistry = *new std::map<UInt64, Registered>;  // key (the model listener's client data) -> whose
auto &gClosers = *new std::set<Session *>;            // sessions whose listeners go when they close
UInt64 gNextKey = 1;

OSStatus forward(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses, void *clientData) {
  const auto key = static_cast<UInt64>(reinterpret_cast<uintptr_t>(clientData));
  std::lock_guard<std::mutex> lock(gListeners);
  auto it = gRegistry.find(key);
  if (it == gRegistry.end()) return 0;
  Writer w;
  w.u64(it->second.token);
  w.u32(object);
  count = std::min<UInt32>(count, 64);
  w.u32(count);
  for (UInt32 i = 0; i < count; ++i) w.address(addresses[i]);
  it->second.session->notify(Message::Notify, w);
  return 0;
}

void forget(UInt64 key) {
  Registered r;
  {
    std::lock_guard<std::mutex> lock(gListeners);
    auto it = gRegistry.find(key);
    if (it == gRegistry.end()) return;
    r = it->second;
    gRegistry.erase(it);
  }
  AudioObjectRemovePropertyListener(r.object, &r.address, forward,
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(key)));
}

void forgetAllOf(Session *session) {
  std::vector<UInt64> keys;
  {
    std::lock_guard<std::mutex> lock(gListeners);
    for (const auto &[key, r] : gRegistry)
      if (r.session == session) keys.push_back(key);
    gClosers.erase(session);
  }
  for (UInt64 key : keys) forget(key);
}

// ---- handlers -------------------------------------------------------------------

constexpr OSStatus kMalformed = kAudioHardwareIllegalOperationError;

// Whether the request was read whole and nothing follows; else it answers malformed.
bool ended(const Reader &r, Response &out) {
  if (!r.atEnd()) out.status = kMalformed;
  return r.atEnd();
}

// A listener's request: object, address and the program's token for it.
struct ListenerCall {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  UInt64 token = 0;
  bool read(Reader &r, Response &out) {
    object = r.u32();
    address = r.address();
    token = r.u64();
    return ended(r, out);
  }
};

// A qualifier or data payload as a call takes it; releases what it made.
struct Payload {
  std::vector<unsigned char> bytes;
  CFTypeRef made = nullptr;
  ~Payload() {
    if (made) CFRelease(made);
  }
  bool read(Reader &r) { return protocol::readPayload(r, bytes, made); }
  UInt32 size() const { return static_cast<UInt32>(bytes.size()); }
  const void *data() const { return bytes.empty() ? nullptr : bytes.data(); }
};

void hasProperty(Session &, Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID object = r.u32();
  const AudioObjectPropertyAddress a = r.address();
  if (!ended(r, out)) return;
  out.body.u32(AudioObjectHasProperty(object, &a) ? 1 : 0);
}

void isSettable(Session &, Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID object = r.u32();
  const AudioObjectPropertyAddress a = r.address();
  if (!ended(r, out)) return;
  Boolean settable = 0;
  out.status = AudioObjectIsPropertySettable(object, &a, &settable);
  out.body.u32(settable ? 1 : 0);
}

void getSize(Session &, Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID object = r.u32();
  const AudioObjectPropertyAddress a = r.address();
  Payload q;
  if (!q.read(r) || !r.atEnd()) {
    out.status = kMalformed;
    return;
  }
  UInt32 size = 0;
  out.status = AudioObjectGetPropertyDataSize(object, &a, q.size(), q.data(), &size);
  out.body.u32(size);
}

void getData(Session &, Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID object = r.u32();
  const AudioObjectPropertyAddress a = r.address();
  Payload q;
  const bool read = q.read(r);
  const UInt32 room = r.u32();
  if (!read || !r.atEnd() || room > protocol::kMaxPropertyData) {
    out.status = kMalformed;
    return;
  }
  // At least one reference's room, so that a CF value never lands past a short buffer.
  std::vector<unsigned char> data(std::max<size_t>(room, sizeof(CFTypeRef)), 0);
  UInt32 size = room;
  out.status = AudioObjectGetPropertyData(object, &a, q.size(), q.data(), &size, data.data());
  if (out.status != 0) return;
  size = std::min(size, room);
  CFTypeRef value = nullptr;
  const bool cf = protocol::carriesCFData(a.mSelector) && size == sizeof value;
  if (cf) std::memcpy(&value, data.data(), sizeof value);
  out.body.u32(size);
  if (!protocol::writePayload(out.body, cf && value, size, data.data())) {
    out.status = kAudioHardwareUnspecifiedError;  // a CF value the protocol can't carry
    out.body.bytes.clear();
  }
  if (value) CFRelease(value);
}

void setData(Session &session, Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID object = r.u32();
  const AudioObjectPropertyAddress a = r.address();
  Payload q, d;
  if (!q.read(r) || !d.read(r) || !r.atEnd() || d.size() == 0) {
    out.status = kMalformed;
    return;
  }
  BufferFrameSizeSet frames(session, object, a, d.size(), d.data());
  out.status = AudioObjectSetPropertyData(object, &a, q.size(), q.data(), d.size(), d.data());
  if (out.status == 0) frames.done();
}

bool truthy(CFTypeRef v) {
  if (!v) return false;
  if (CFGetTypeID(v) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(v));
  if (CFGetTypeID(v) == CFNumberGetTypeID()) {
    SInt64 n = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    return n != 0;
  }
  return false;
}

void createAggregate(Session &session, Reader &r, std::vector<int> &, Response &out) {
  CFTypeRef description = protocol::readCF(r);
  if (!description || !r.atEnd() || CFGetTypeID(description) != CFDictionaryGetTypeID()) {
    if (description) CFRelease(description);
    out.status = kMalformed;
    return;
  }
  auto dict = static_cast<CFDictionaryRef>(description);
  CFStringRef privateKey = CFStringCreateWithCString(nullptr, kAudioAggregateDeviceIsPrivateKey, kCFStringEncodingUTF8);
  const bool isPrivate = truthy(CFDictionaryGetValue(dict, privateKey));
  CFRelease(privateKey);
  AudioObjectID id = kAudioObjectUnknown;
  {
    std::lock_guard<std::mutex> ids(gObjectIDs);
    out.status = AudioHardwareCreateAggregateDevice(dict, &id);
  }
  CFRelease(description);
  if (out.status != 0) return;
  out.body.u32(id);
  // A private aggregate belongs to its program: it goes when the program does.
  if (isPrivate) session.onClose([id] { AudioHardwareDestroyAggregateDevice(id); });
}

void destroyAggregate(Session &, Reader &r, std::vector<int> &, Response &out) {
  const AudioObjectID id = r.u32();
  if (!ended(r, out)) return;
  out.status = AudioHardwareDestroyAggregateDevice(id);
}

void addListener(Session &session, Reader &r, std::vector<int> &, Response &out) {
  ListenerCall c;
  if (!c.read(r, out)) return;
  const auto &[object, a, token] = c;
  UInt64 key = 0;
  bool closer = false;
  {
    std::lock_guard<std::mutex> lock(gListeners);
    size_t mine = 0;
    for (const auto &[k, reg] : gRegistry) mine += reg.session == &session;
    if (mine >= kMaxListeners) {
      out.status = kAudioHardwareIllegalOperationError;
      return;
    }
    key = gNextKey++;
    gRegistry[key] = Registered{&session, token, object, a};
    closer = gClosers.insert(&session).second;
  }
  if (closer) session.onClose([s = &session] { forgetAllOf(s); });
  out.status =
      AudioObjectAddPropertyListener(object, &a, forward, reinterpret_cast<void *>(static_cast<uintptr_t>(key)));
  if (out.status != 0) {
    std::lock_guard<std::mutex> lock(gListeners);
    gRegistry.erase(key);
  }
}

void removeListener(Session &session, Reader &r, std::vector<int> &, Response &out) {
  ListenerCall c;
  if (!c.read(r, out)) return;
  const auto &[object, a, token] = c;
  UInt64 key = 0;
  {
    std::lock_guard<std::mutex> lock(gListeners);
    for (const auto &[k, reg] : gRegistry)
      if (reg.session == &session && reg.token == token && reg.object == object &&
          std::memcmp(&reg.address, &a, sizeof a) == 0) {
        key = k;
        break;
      }
  }
  if (!key) {
    out.status = kAudioHardwareIllegalOperationError;
    return;
  }
  forget(key);
}

void processPath(Session &, Reader &r, std::vector<int> &, Response &out) {
  const SInt32 pid = r.s32();
  const UInt32 room = r.u32();
  if (!r.atEnd() || room > protocol::kMaxPropertyData) {
    out.status = kMalformed;
    return;
  }
  std::vector<char> buffer(room + 1, '\0');
  const int error = kModelSystemInfo.copyProcessPath(pid, buffer.data(), room);
  out.body.s32(error);
  out.body.text(error ? std::string() : std::string(buffer.data(), strnlen(buffer.data(), room)));
}

void productVersion(Session &, Reader &r, std::vector<int> &, Response &out) {
  const UInt32 room = r.u32();
  if (!r.atEnd() || room > protocol::kMaxPropertyData) {
    out.status = kMalformed;
    return;
  }
  std::vector<char> buffer(room + 1, '\0');
  size_t length = 0;
  const int error = kModelSystemInfo.copyProductVersion(room ? buffer.data() : nullptr, room, &length);
  out.body.s32(error);
  if (error) {
    out.body.text({});
  } else if (room) {
    out.body.text(std::string(buffer.data(), strnlen(buffer.data(), room)));
  } else {
    // Length only: the version itself, which the client measures.
    std::vector<char> whole(length + 1, '\0');
    kModelSystemInfo.copyProductVersion(whole.data(), whole.size(), &length);
    out.body.text(std::string(whole.data(), strnlen(whole.data(), whole.size())));
  }
}

void sysctlInteger(Session &, Reader &r, std::vector<int> &, Response &out) {
  const std::string name = r.text(256);
  if (!r.atEnd() || name.find('\0') != std::string::npos) {
    out.status = kMalformed;
    return;
  }
  int value = 0;
  const int error = kModelSystemInfo.copyInteger(name.c_str(), &value);
  out.body.s32(error);
  out.body.s32(value);
}

void shutdown(Session &, Reader &r, std::vector<int> &, Response &out) {
  if (!ended(r, out)) return;
  gShutdown = true;
  wakeLoop();
}

// Every call the server answers. To add one: a Message (Protocol.h), its
// handler above, and its row here.
struct Row {
  Message type;
  Handler handler;
};
constexpr Row kHandlers[] = {
    {Message::HasProperty, hasProperty},
    {Message::IsSettable, isSettable},
    {Message::GetSize, getSize},
    {Message::GetData, getData},
    {Message::SetData, setData},
    {Message::CreateAggregate, createAggregate},
    {Message::DestroyAggregate, destroyAggregate},
    {Message::AddListener, addListener},
    {Message::RemoveListener, removeListener},
    {Message::ProcessPath, processPath},
    {Message::ProductVersion, productVersion},
    {Message::SysctlInteger, sysctlInteger},
    {Message::Shutdown, shutdown},
    {Message::CreateIOProc, createIOProc},
    {Message::DestroyIOProc, destroyIOProc},
    {Message::StartIO, startIO},
    {Message::StopIO, stopIO},
};

}  // namespace

void handle(Session &session, UInt32 type, Reader &request, std::vector<int> &fds, Response &response) {
  for (const Row &row : kHandlers)
    if (static_cast<UInt32>(row.type) == type) {
      row.handler(session, request, fds, response);
      return;
    }
  response.status = kAudioHardwareUnsupportedOperationError;
}

double idleSeconds() {
  if (const char *v = std::getenv("SIMAUDIO_SERVER_IDLE_SECONDS"); v && *v) {
    char *end = nullptr;
    const double s = std::strtod(v, &end);
    if (end && *end == '\0' && s >= 0 && s < 1e7) return s;
  }
  return 5.0;
}

namespace {

// ---- connections ---------------------------------------------------------------

std::mutex &gLoop = *new std::mutex;  // guards the members below, gStamp included
std::condition_variable &gNoConnection = *new std::condition_variable;
size_t gConnections = 0;
std::chrono::steady_clock::time_point gIdleSince = std::chrono::steady_clock::now();
std::atomic<UInt32> gNextClient{1};

// The file as the server saw it: what stat says, and a hash of its bytes
// (file times are too coarse to tell two quick writes apart).
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  UInt64 hash = 0;
  bool sameFile(const Stamp &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
  bool operator==(const Stamp &o) const { return size == o.size && hash == o.hash; }
};

// Reads the bytes only when stat differs from `known` (or there is none).
Stamp stampOf(const std::string &path, const Stamp *known = nullptr) {
  struct stat st {};
  Stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  if (known && known->sameFile(s)) {
    s.hash = known->hash;
    return s;
  }
  s.hash = 14695981039346656037ull;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      s.hash ^= buf[i];
      s.hash *= 1099511628211ull;
    }
  }
  ::close(fd);
  return s;
}

std::string gSocketPath;  // set once bound
std::string gLockPath;
std::string gLogPath;  // when a program started the server
Stamp gStamp;          // the file as the server last loaded or wrote it; gLoop

// After each call that may write the file: the server's own writes are not
// someone else's edits.
void noteOwnWrites() {
  const char *path = ::getenv(kSystemFileVariable);
  Stamp known;
  {
    std::lock_guard<std::mutex> l(gLoop);
    known = gStamp;
  }
  const Stamp now = stampOf(path ? path : "", &known);
  std::lock_guard<std::mutex> l(gLoop);
  gStamp = now;
}

struct Outgoing {
  protocol::Header header;
  std::vector<unsigned char> body;
  std::vector<int> fds;  // owned
};

class Connection;

std::mutex &gSessionsMutex = *new std::mutex;                        // guards the two below
auto &gSessions = *new std::map<UInt64, std::weak_ptr<Connection>>;  // by the key Hello gave
UInt64 gNextSession = 1;

class Connection final : public Session, public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, pid_t pid, uid_t uid) : fd_(fd), pid_(pid), uid_(uid), client_(gNextClient++) {}
  pid_t pid() const override { return pid_; }
  const std::string &executable() const override { return executable_; }
  UInt32 clientID() const override { return client_; }
  AudioObjectID processObject() const override { return process_; }
  void onClose(std::function<void()> undo) override { undo_.push_back(std::move(undo)); }
  void notify(Message type, const Writer &body) override {
    Outgoing o;
    o.header.type = static_cast<UInt32>(type);
    o.header.size = static_cast<UInt32>(body.bytes.size());
    o.body = body.bytes;
    enqueue(std::move(o));
  }

  void serve();
  // The program's second connection, which carries its notifications from now on.
  void attachEvents(int fd) {
    std::lock_guard<std::mutex> lock(eventWriting_);
    if (eventFd_ < 0)
      eventFd_ = fd;
    else
      ::close(fd);
  }

 private:
  enum class Greeting { Refused, Session, Events };
  void enqueue(Outgoing o) {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_ || o.body.size() > protocol::kMaxBody) {
      for (int fd : o.fds) ::close(fd);
      return;
    }
    queued_ += sizeof o.header + o.body.size();
    if (queued_ > kMaxQueued) {
      // It stopped reading: it goes, rather than holding the server's memory.
      ::shutdown(fd_, SHUT_RDWR);
      for (int fd : o.fds) ::close(fd);
      return;
    }
    queue_.push_back(std::move(o));
    ready_.notify_one();
  }
  void writeLoop() {
    for (;;) {
      Outgoing o;
      {
        std::unique_lock<std::mutex> lock(m_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        o = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= sizeof o.header + o.body.size();
      }
      std::unique_lock<std::mutex> events(eventWriting_);
      if (eventFd_ < 0) {
        events.unlock();
        send(o);  // a program without a notification connection gets them with its answers
      } else {
        if (!protocol::sendFrame(eventFd_, o.header, o.body.data(), o.fds)) ::shutdown(eventFd_, SHUT_RDWR);
        events.unlock();
        for (int fd : o.fds) ::close(fd);
      }
    }
  }
  // One frame on the socket at a time. An answer goes out from the session's
  // own thread (which has nothing else to do until its program reads it);
  // notifications from the writer thread, so that no other thread waits on a
  // program.
  void send(Outgoing &o) {
    {
      std::lock_guard<std::mutex> lock(writing_);
      if (!protocol::sendFrame(fd_, o.header, o.body.data(), o.fds)) ::shutdown(fd_, SHUT_RDWR);
    }
    for (int fd : o.fds) ::close(fd);
    o.fds.clear();
  }
  Greeting greet();

  int fd_;
  pid_t pid_;
  std::string executable_;  // from Hello
  uid_t uid_;
  UInt32 client_;
  AudioObjectID process_ = 0;
  std::vector<std::function<void()>> undo_;  // the session's thread only
  std::mutex writing_;                       // held while a frame is written on fd_
  std::mutex eventWriting_;                  // guards eventFd_, held while a frame is written on it
  int eventFd_ = -1;
  UInt64 key_ = 0;
  std::mutex m_;  // guards the queue
  std::condition_variable ready_;
  std::deque<Outgoing> queue_;
  size_t queued_ = 0;
  bool closed_ = false;
};

// The first frame is Hello from a program of this user, of this protocol,
// which makes this connection its session; or Attach, which makes it the
// notification connection of the session Hello named.
Connection::Greeting Connection::greet() {
  timeval limit{10, 0};  // a program that connects and says nothing is dropped
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Frame f;
  if (!protocol::receiveFrame(fd_, f)) return Greeting::Refused;
  f.closeFds();
  Reader r(f.body);
  OSStatus status = 0;
  Greeting greeting = Greeting::Refused;
  Writer w;
  if (f.header.type == static_cast<UInt32>(Message::Attach)) {
    const UInt64 key = r.u64();
    std::shared_ptr<Connection> session;
    if (r.atEnd()) {
      std::lock_guard<std::mutex> lock(gSessionsMutex);
      if (auto it = gSessions.find(key); it != gSessions.end()) session = it->second.lock();
    }
    if (!r.atEnd())
      status = kAudioHardwareIllegalOperationError;
    else if (uid_ != ::geteuid())
      status = kAudioDevicePermissionsError;
    else if (!session || session->pid_ != pid_)
      status = kAudioHardwareBadObjectError;
    else
      greeting = Greeting::Events;
    if (greeting == Greeting::Events) session->attachEvents(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  } else {
    const UInt32 version = r.u32();
    r.text(4096);  // the system file as the program names it
    r.u32();       // its pid as it knows it; the socket's is the one used
    executable_ = r.text(4096);
    if (f.header.type != static_cast<UInt32>(Message::Hello) || !r.atEnd() || version != protocol::kVersion)
      status = kAudioHardwareIllegalOperationError;
    else if (uid_ != ::geteuid())
      status = kAudioDevicePermissionsError;
    else
      greeting = Greeting::Session;
    if (greeting == Greeting::Session) {
      std::lock_guard<std::mutex> lock(gSessionsMutex);
      key_ = gNextSession++;
      gSessions[key_] = weak_from_this();
    }
    w.u32(protocol::kVersion);
    w.u64(key_);
  }
  protocol::sendFrame(fd_, static_cast<Message>(f.header.type), f.header.serial, status, w.bytes);
  limit = {0, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return greeting;
}

void Connection::serve() {
  const Greeting greeting = greet();
  if (greeting == Greeting::Events) {
    // Nothing comes this way; its end is the program's.
    Frame f;
    while (protocol::receiveFrame(fd_, f)) f.closeFds();
  }
  if (greeting == Greeting::Session) {
    {
      std::lock_guard<std::mutex> ids(gObjectIDs);
      process_ = addClientProcess(static_cast<SInt32>(pid_), executable_);
    }
    plugInClientChanged(client_, static_cast<SInt32>(pid_), true);
    std::thread writer([this] { writeLoop(); });
    Frame f;
    while (protocol::receiveFrame(fd_, f)) {
      Response response;
      if (f.header.type == static_cast<UInt32>(Message::Hello)) {
        response.status = kAudioHardwareIllegalOperationError;
      } else {
        Reader r(f.body);
        handle(*this, f.header.type, r, f.fds, response);
      }
      f.closeFds();
      if (f.header.type == static_cast<UInt32>(Message::SetData) ||
          f.header.type == static_cast<UInt32>(Message::CreateAggregate) ||
          f.header.type == static_cast<UInt32>(Message::DestroyAggregate))
        noteOwnWrites();
      Outgoing o;
      o.header.type = f.header.type;
      o.header.serial = f.header.serial;
      o.header.status = response.status;
      if (response.body.bytes.size() > protocol::kMaxBody) {
        o.header.status = kAudioHardwareUnspecifiedError;
        response.body.bytes.clear();
      }
      o.header.size = static_cast<UInt32>(response.body.bytes.size());
      o.body = std::move(response.body.bytes);
      o.fds = std::move(response.fds);
      send(o);
    }
    f.closeFds();
    // The program is gone: what it left goes with it, the latest first.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    undo_.clear();
    forgetAllOf(this);
    plugInClientChanged(client_, static_cast<SInt32>(pid_), false);
    removeClientProcess(process_);
    {
      std::lock_guard<std::mutex> lock(m_);
      closed_ = true;
      ready_.notify_all();
    }
    writer.join();
    {
      std::lock_guard<std::mutex> lock(gSessionsMutex);
      gSessions.erase(key_);
    }
    std::lock_guard<std::mutex> lock(eventWriting_);
    if (eventFd_ >= 0) {
      ::shutdown(eventFd_, SHUT_RDWR);  // its connection's thread and the program see the end
      ::close(eventFd_);
      eventFd_ = -1;
    }
  }
  for (auto &o : queue_)
    for (int fd : o.fds) ::close(fd);
  ::close(fd_);
}

// ---- the process ----------------------------------------------------------------

void unlinkSocket() {
  if (!gSocketPath.empty()) ::unlink(gSocketPath.c_str());
}

void load() {
  withSystem([](System &) -> OSStatus { return 0; });  // ends the process (70) with a line when it can't
}

[[noreturn]] void end(int listener) {
  // Under the start lock, so that a server starting now binds after the name is gone.
  const int lock = ::open(gLockPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  unlinkSocket();
  // A log with nothing in it tells nothing.
  struct stat st {};
  if (!gLogPath.empty() && ::stat(gLogPath.c_str(), &st) == 0 && st.st_size == 0) ::unlink(gLogPath.c_str());
  ::close(listener);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

int run(const std::string &systemFile, bool spawned) {
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit fails the file's rewrite (reported, answered with an
  // error) instead of ending the server.
  std::signal(SIGXFSZ, SIG_IGN);
  setInProcess();
  ::setenv(kSystemFileVariable, systemFile.c_str(), 1);
  auto say = [](const std::string &line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  std::string error;
  const protocol::Place place = protocol::placeOf(systemFile, error);
  if (!error.empty()) {
    say("simaudio: " + error);
    return kSystemFileExitStatus;
  }
  gLockPath = place.lock;
  const int lock = ::open(place.lock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    say("simaudio: cannot lock " + place.lock + ": " + std::strerror(errno));
    return kSystemFileExitStatus;
  }
  if (const int other = protocol::connectSocket(place.socket); other >= 0) {
    ::close(other);
    ::close(lock);
    say(spawned ? "running" : "simaudio-server: a server for " + systemFile + " is running already");
    return spawned ? 0 : 1;
  }
  // A socket no server answers is stale: its server died.
  ::unlink(place.socket.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, place.socket.c_str(), place.socket.size() + 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::chmod(place.socket.c_str(), 0600) != 0 || ::listen(listener, 128) != 0) {
    say("simaudio: cannot listen on " + place.socket + ": " + std::strerror(errno));
    ::close(lock);
    return kSystemFileExitStatus;
  }
  gSocketPath = place.socket;
  std::atexit(unlinkSocket);  // a file that can't be loaded ends the process through exit()
  ::close(lock);
  if (::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
    say("simaudio: cannot make a pipe: " + std::string(std::strerror(errno)));
    return kSystemFileExitStatus;
  }

  load();
  {
    std::lock_guard<std::mutex> l(gLoop);
    gStamp = stampOf(systemFile);
    gIdleSince = std::chrono::steady_clock::now();
  }
  if (spawned) {
    say("ready");
    const int log = ::open(place.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) gLogPath = place.log;
    ::dup2(log >= 0 ? log : ::open("/dev/null", O_WRONLY | O_CLOEXEC), 2);
    if (log >= 0) ::close(log);
  }

  const double idle = idleSeconds();
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> l(gLoop);
      if (gConnections == 0) {
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - gIdleSince).count();
        if (waited >= idle) break;
        timeout = static_cast<int>((idle - waited) * 1000.0) + 1;
      }
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {gWake[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      char drain[64];
      while (::read(gWake[0], drain, sizeof drain) > 0) {
      }
    }
    if (gShutdown) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
      ::close(fd);
      continue;
    }
    bool reload = false;
    {
      // Edited by someone else while no program was connected (a test or a
      // script writing the file between two programs): the next program sees
      // what it says now. A program that has just gone may still be leaving.
      std::unique_lock<std::mutex> l(gLoop);
      if (gConnections >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      if (!(stampOf(systemFile) == gStamp)) {
        gNoConnection.wait_for(l, std::chrono::milliseconds(500), [] { return gConnections == 0; });
        reload = gConnections == 0;
      }
      ++gConnections;
    }
    if (reload) {
      unloadSystem();
      load();
      noteOwnWrites();
    }
    auto c = std::make_shared<Connection>(fd, cred.pid, cred.uid);
    std::thread([c] {
      c->serve();
      std::lock_guard<std::mutex> l(gLoop);
      if (--gConnections == 0) {
        gIdleSince = std::chrono::steady_clock::now();
        gNoConnection.notify_all();
        wakeLoop();
      }
    }).detach();
  }
  end(listener);
}

}  // namespace simaudio::server
