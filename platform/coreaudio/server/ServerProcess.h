// The simulated audio server as a process: one per system file, listening on
// the socket Protocol.h places, running the model in process and answering
// every connected program's calls. simaudio-server (ServerMain.cpp) runs it.
#ifndef RINGFOLD_SIMAUDIO_SERVER_PROCESS_H
#define RINGFOLD_SIMAUDIO_SERVER_PROCESS_H

#include "protocol/Protocol.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace simaudio::server {

// One connected program, as its calls' handlers see it. Handlers run on the
// session's own thread, one call at a time.
class Session {
 public:
  virtual ~Session() = default;
  virtual pid_t pid() const = 0;
  // The program's executable as it names it (its own /proc/self/exe, which an
  // emulator such as qemu-user answers for the program, where the server's
  // view of /proc/<pid>/exe names the emulator). Any program of this user
  // could as well edit the system file, so its word is taken.
  virtual const std::string &executable() const = 0;
  virtual UInt32 clientID() const = 0;              // the program's client ID with the plug-ins
  virtual AudioObjectID processObject() const = 0;  // its process object; 0 when it has none
  // Runs `undo` when the program goes (disconnects, exits, is killed), after
  // its listeners are gone; the latest first. No lock held.
  virtual void onClose(std::function<void()> undo) = 0;
  // Queues a notification frame (serial 0) to the program. Any thread; never
  // blocks: a program that stops reading is disconnected.
  virtual void notify(protocol::Message type, const protocol::Writer &body) = 0;
};

// What a handler answers: the status and body of the response, and
// descriptors to pass with it (closed by the server once sent).
struct Response {
  OSStatus status = 0;
  protocol::Writer body;
  std::vector<int> fds;
};

// A handler reads the request body through `request` (check request.ok()
// or atEnd() before acting; a malformed body answers
// kAudioHardwareIllegalOperationError) and fills `response`. `fds` are the
// descriptors that came with the request: a handler that keeps one takes it
// out of the vector; the rest are closed after it returns.
using Handler = void (*)(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);

// Answers one request frame (every type but Hello) as the server would. The
// fuzz target and the tests call it on a session of their own.
void handle(Session &session, UInt32 type, protocol::Reader &request, std::vector<int> &fds, Response &response);

// How long the server waits with no program connected before it ends:
// SIMAUDIO_SERVER_IDLE_SECONDS, default 5.
double idleSeconds();

// Runs the server of `systemFile` until it is idle or told to end. `spawned`:
// started by a client, whose standard error is a pipe that gets "ready\n",
// "running\n" (another server answers already) or the line saying why it
// can't start; the server's own standard error then goes to its log.
// Returns the process's exit status.
int run(const std::string &systemFile, bool spawned);

}  // namespace simaudio::server

#endif
