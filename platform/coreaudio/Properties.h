// Property service of the simulated objects. One table per kind of object
// ({selector, scopes, reader, writer}); size, get, set, has and settable all
// go through the same reader, so they cannot disagree. The caller holds the
// model mutex.
#ifndef RINGFOLD_SIMAUDIO_PROPERTIES_H
#define RINGFOLD_SIMAUDIO_PROPERTIES_H

#include "Model.h"

namespace simaudio {

OSStatus propertySize(System &system, AudioObjectID object, const AudioObjectPropertyAddress &address,
                      UInt32 &size);
// ioSize: room in `out` on entry, bytes written on return.
OSStatus propertyGet(System &system, AudioObjectID object, const AudioObjectPropertyAddress &address,
                     UInt32 &ioSize, void *out);
OSStatus propertySet(System &system, AudioObjectID object, const AudioObjectPropertyAddress &address,
                     UInt32 size, const void *data);
bool propertyExists(System &system, AudioObjectID object, const AudioObjectPropertyAddress &address);
OSStatus propertySettable(System &system, AudioObjectID object, const AudioObjectPropertyAddress &address,
                          bool &settable);

}  // namespace simaudio

#endif
