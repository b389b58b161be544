// The model of this process's server (processServer in Server.h), behind
// the hardware-interface functions. Internal to the stand-in and its tests;
// the tool never sees it.
#ifndef RINGFOLD_SIMAUDIO_SIMULATOR_H
#define RINGFOLD_SIMAUDIO_SIMULATOR_H

#include "store/Model.h"

#include <functional>

namespace simaudio {

// Runs `body` on the loaded system under the model mutex, loading the file
// named by SIMAUDIO_SYSTEM_FILE first if this process hasn't yet. An unset
// variable or an unusable file ends the process (status 70) with a message.
// Any thread; blocks on the mutex and, the first time, on reading the file.
OSStatus withSystem(const std::function<OSStatus(System &)> &body);

// Forgets the loaded system (its IO stopped) so that the next call reads the
// file again; the server keeps its listeners. For tests, which point the
// variable at one file after another.
void unloadSystem();

}  // namespace simaudio

#endif
