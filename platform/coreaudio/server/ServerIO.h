// The server's handlers of the IO calls (Protocol.h: CreateIOProc,
// DestroyIOProc, StartIO, StopIO), in the shape of ServerProcess.h's Handler.
// On a session's thread; no lock held.
#ifndef RINGFOLD_SIMAUDIO_SERVER_IO_H
#define RINGFOLD_SIMAUDIO_SERVER_IO_H

#include "server/ServerProcess.h"

namespace simaudio::server {

void createIOProc(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);
void destroyIOProc(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);
void startIO(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);
void stopIO(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);

// A program's buffer frame size is its own, as a Mac keeps it per process:
// around a set of a device's 'fsiz' by the program, this keeps the size the
// device had before (done(): the set succeeded), and when the program goes
// the device takes that size again, unless another program has set it since.
class BufferFrameSizeSet {
 public:
  BufferFrameSizeSet(Session &session, AudioObjectID object, const AudioObjectPropertyAddress &address, UInt32 size,
                     const void *data);
  void done();

 private:
  Session &session_;
  AudioObjectID device_ = 0;
  bool applies_ = false;
  UInt32 before_ = 0, after_ = 0;
};

}  // namespace simaudio::server

#endif
