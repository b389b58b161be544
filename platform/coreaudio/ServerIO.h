// The server's handlers of the IO calls (Protocol.h: CreateIOProc,
// DestroyIOProc, StartIO, StopIO), in the shape of ServerProcess.h's Handler.
// On a session's thread; no lock held.
#ifndef RINGFOLD_SIMAUDIO_SERVER_IO_H
#define RINGFOLD_SIMAUDIO_SERVER_IO_H

#include "ServerProcess.h"

namespace simaudio::server {

void createIOProc(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);
void destroyIOProc(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);
void startIO(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);
void stopIO(Session &session, protocol::Reader &request, std::vector<int> &fds, Response &response);

}  // namespace simaudio::server

#endif
