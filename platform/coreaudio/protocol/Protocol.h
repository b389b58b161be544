// The simulated audio server's protocol: what a client program and the
// server process say to each other over the server's Unix stream socket.
//
// Every message is a frame: a Header (fixed size, host byte order: both ends
// run on this machine) and `size` bytes of body, at most kMaxBody. A frame
// may carry up to kMaxFds file descriptors (SCM_RIGHTS), attached to its
// first byte. A client sends a request and waits for the response with the
// same `serial`; the server answers every request, in order, with `status`
// 0 or an OSStatus (a malformed body is kAudioHardwareIllegalOperationError,
// an unknown type kAudioHardwareUnsupportedOperationError). Notifications
// (serial 0) come from the server at any time.
//
// Bodies are written with Writer and read with Reader: fixed-size integers
// and doubles, byte strings and texts with a 32-bit length before them, CF
// values in a small tagged form (writeCF/readCF). The table below lists each
// message type and its bodies.
//
// To add a call: give it a type in Message (never reuse a number), describe
// its request and response bodies in the comment beside it, handle it in the
// server's dispatch (ServerProcess.cpp: `handlers`) and call it from the
// client through client::call (Client.h).
#ifndef RINGFOLD_SIMAUDIO_PROTOCOL_H
#define RINGFOLD_SIMAUDIO_PROTOCOL_H

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace simaudio::protocol {

constexpr UInt32 kVersion = 2;

// What one frame may hold; a frame that claims more ends the connection.
constexpr size_t kMaxBody = 1u << 20;
constexpr size_t kMaxFds = 4;
// Property data and qualifiers carried by one call.
constexpr UInt32 kMaxPropertyData = 256u * 1024;
// How deep CF containers may nest, and how many values one CF value may hold.
constexpr int kMaxCFDepth = 16;
constexpr UInt32 kMaxCFValues = 4096;

// Request body -> response body. "address": selector, scope, element (3 × u32).
// "qualifier" and "data": a Payload (writePayload/readPayload). All responses
// carry the call's status in the header; the body is empty unless given.
enum class Message : UInt32 {
  Hello = 1,        // u32 version, text system file (canonical), u32 pid, text executable -> u32 version, u64 session
  HasProperty = 2,  // u32 object, address -> u32 answer (0 or 1)
  IsSettable = 3,   // u32 object, address -> u32 answer
  GetSize = 4,      // u32 object, address, qualifier -> u32 size
  GetData = 5,      // u32 object, address, qualifier, u32 room -> u32 size, data
  SetData = 6,      // u32 object, address, qualifier, data -> (empty)
  CreateAggregate = 7,   // CF description -> u32 device
  DestroyAggregate = 8,  // u32 device -> (empty)
  AddListener = 9,       // u32 object, address, u64 token -> (empty)
  RemoveListener = 10,   // u32 object, address, u64 token -> (empty)
  ProcessPath = 11,      // s32 pid, u32 room -> s32 errno, text path
  ProductVersion = 12,   // u32 room (0: length only) -> s32 errno, text version
  SysctlInteger = 13,    // text name -> s32 errno, s32 value
  Shutdown = 14,         // (empty) -> (empty); the server then ends
  // The first frame of a program's second connection, from then on the one
  // its notifications come by (without one they come with the answers).
  Attach = 15,  // u64 session (Hello's answer) -> (empty)
  // IOProcs of the program: run in the program on a thread of the stand-in's,
  // fed by the device's IO thread through a shared region (SharedIO.h).
  // "id": the server's ID of the IOProc, valid in this connection only.
  // CreateIOProc's response carries the region's descriptor (none when the
  // device's buffers are too large to run; its start then answers 'nope').
  CreateIOProc = 40,   // u32 device -> u64 id, u32 inputBuffers, u32 outputBuffers, u64 inputBytes, u64 outputBytes
  DestroyIOProc = 41,  // u32 device, u64 id -> (empty)
  StartIO = 42,        // u32 device, u64 id (0: the device alone) -> (empty)
  StopIO = 43,         // u32 device, u64 id -> (empty)
  // Server -> client, serial 0: u64 token, u32 object, u32 count, count × address.
  Notify = 100,
};

struct Header {
  UInt32 size = 0;  // body bytes
  UInt32 type = 0;  // Message
  UInt32 serial = 0;
  SInt32 status = 0;
};
static_assert(sizeof(Header) == 16);

struct Frame {
  Header header;
  std::vector<unsigned char> body;
  std::vector<int> fds;  // owned by the frame's receiver
  void closeFds();
};

// Sends one frame (and `fds`, which stay the caller's). Retries on EINTR;
// false when the peer is gone or the frame is too large. MSG_NOSIGNAL: no SIGPIPE.
bool sendFrame(int socket, const Header &header, const void *body, const std::vector<int> &fds = {});
bool sendFrame(int socket, Message type, UInt32 serial, SInt32 status, const std::vector<unsigned char> &body,
               const std::vector<int> &fds = {});
// Reads one whole frame; false at the end of the stream, on an error, or on
// a frame whose header claims more than kMaxBody (the stream can't be resynchronised).
bool receiveFrame(int socket, Frame &out);

// Byte order: host. Values are appended; nothing here allocates but the vector.
class Writer {
 public:
  std::vector<unsigned char> bytes;
  void u32(UInt32 v) { put(&v, sizeof v); }
  void s32(SInt32 v) { put(&v, sizeof v); }
  void u64(UInt64 v) { put(&v, sizeof v); }
  void f64(Float64 v) { put(&v, sizeof v); }
  void address(const AudioObjectPropertyAddress &a) {
    u32(a.mSelector);
    u32(a.mScope);
    u32(a.mElement);
  }
  void blob(const void *data, size_t size) {
    u32(static_cast<UInt32>(size));
    put(data, size);
  }
  void text(const std::string &s) { blob(s.data(), s.size()); }
  void put(const void *data, size_t size) {
    if (size)
      bytes.insert(bytes.end(), static_cast<const unsigned char *>(data),
                   static_cast<const unsigned char *>(data) + size);
  }
};

// Reads from a body; any read past its end (or a length that does not fit)
// makes ok() false and gives zeros, so a handler reads everything and checks once.
class Reader {
 public:
  Reader(const unsigned char *data, size_t size) : at_(data), end_(data + size) {}
  explicit Reader(const std::vector<unsigned char> &body) : Reader(body.data(), body.size()) {}
  UInt32 u32() { return get<UInt32>(); }
  SInt32 s32() { return get<SInt32>(); }
  UInt64 u64() { return get<UInt64>(); }
  Float64 f64() { return get<Float64>(); }
  AudioObjectPropertyAddress address() {
    AudioObjectPropertyAddress a{};
    a.mSelector = u32();
    a.mScope = u32();
    a.mElement = u32();
    return a;
  }
  // A length-prefixed byte string of at most `limit` bytes, pointing into the body.
  const unsigned char *blob(UInt32 &size, UInt32 limit = kMaxBody) {
    size = u32();
    if (!ok_ || size > limit || size > static_cast<size_t>(end_ - at_)) {
      ok_ = false;
      size = 0;
      return nullptr;
    }
    const unsigned char *p = at_;
    at_ += size;
    return p;
  }
  std::string text(UInt32 limit = kMaxBody) {
    UInt32 n = 0;
    const unsigned char *p = blob(n, limit);
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
  }
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && at_ == end_; }
  void fail() { ok_ = false; }

 private:
  template <class T>
  T get() {
    T v{};
    if (!ok_ || sizeof(T) > static_cast<size_t>(end_ - at_)) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  const unsigned char *at_;
  const unsigned char *end_;
  bool ok_ = true;
};

// CF values: null, CFBoolean, CFNumber (integer or float), CFString,
// CFURL (file system path), CFArray and CFDictionary of those. writeCF is
// false for any other type or beyond the limits above; readCF gives a new
// object (+1), or null and a failed reader.
bool writeCF(Writer &w, CFTypeRef value);
CFTypeRef readCF(Reader &r);

// Property data and qualifiers: raw bytes, or one CF value where the
// property carries a CF object (carriesCF...). The raw form keeps its size.
enum class PayloadKind : UInt32 { Raw = 0, CF = 1 };
// Whether a property's value, or its qualifier, is one CF object.
bool carriesCFData(AudioObjectPropertySelector selector);
bool carriesCFQualifier(AudioObjectPropertySelector selector);
// Writes `size` bytes at `data` (CF when `cf` and size is one reference);
// false when a CF value can't be carried.
bool writePayload(Writer &w, bool cf, UInt32 size, const void *data);
// Reads a payload into `storage` (raw bytes, or one new CF reference the
// caller releases, `made`); false on a malformed one.
bool readPayload(Reader &r, std::vector<unsigned char> &storage, CFTypeRef &made);

// Where the server of a system file listens: a directory only this user can
// use ($SIMAUDIO_SOCKET_DIR, else $XDG_RUNTIME_DIR/simaudio, else
// /tmp/simaudio-<uid>), made 0700 when missing, and a name from a hash of the
// file's canonical path. Empty and `error` set when the directory is not the
// user's own or not private.
struct Place {
  std::string canonical;  // the system file's canonical path (as given when it has none)
  std::string socket;
  std::string lock;  // flock'd while a server binds: the directory itself (no file to leave behind)
  std::string log;   // the server's standard error
};
Place placeOf(const std::string &systemFile, std::string &error);
// A stream socket connected to `path` (close-on-exec), or -1.
int connectSocket(const std::string &path);

}  // namespace simaudio::protocol

#endif
