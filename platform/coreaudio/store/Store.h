// The store: the one writer of the system file. Every change the server makes
// to the file is a typed edit (a device's nominal rate, a plug-in's storage,
// an aggregate added or removed), made in one path:
//
//   check  under the model mutex: against the model; a refusal changes nothing
//   write  with no lock of the model held: the file re-read under the file
//          lock, the edit's members changed, checked to load, replaced
//          atomically (rewriteSystemFile); a failure leaves file and model alone
//   apply  under the model mutex: the model takes what the file now holds
//
// one edit at a time per server. The names of the file's members that edits
// write are written here and nowhere else.
//
// Several processes may still write one file, each with its own server, so
// the write takes the file lock (a sidecar "<file>.lock"), which also keeps
// the highest aggregate ID ever given. That is all in the "lock file" section
// of Store.cpp and in rewriteSystemFile's `lastID`. Once one server process is
// the only writer, the lock goes (rewriteSystemFile without FileLock) and the
// high-water ID becomes a member of the Server (read from "<file>.lock" at
// load, or from the file's own IDs), so only those lines change.
#ifndef RINGFOLD_SIMAUDIO_STORE_H
#define RINGFOLD_SIMAUDIO_STORE_H

#include "devices/Aggregates.h"
#include "store/Model.h"

#include <CoreFoundation/CoreFoundation.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace simaudio {

class Server;

// What every edit carries: whether a failed write is reported with its line
// on standard error, and the problem of the last write (empty: none).
struct FileEdit {
  bool report = true;
  std::string problem;
};

// A device's nominal rate ('nsrt'): checked as the property set (a rate the
// device lists and runs at), written to the device's entry (its ID and UID:
// '!dev' when the file has none since), applied to the device. The set's
// address and data as the caller gave them.
struct RateEdit : FileEdit {
  AudioObjectID device = 0;
  AudioObjectPropertyAddress address{};
  UInt32 size = 0;
  const void *data = nullptr;
  // From the check.
  std::optional<std::string> uid;
  Float64 rate = 0;
};

// A plug-in's stored data, the whole of it: the file's entry becomes what
// `current` gives, read inside the write (under the file lock), so that of two
// writes from different threads the later one writes the later storage. It
// touches no model (a plug-in may store while its server loads).
struct PlugInStorageEdit : FileEdit {
  std::string bundleID;
  std::function<Json()> current;
};

// AudioHardwareCreateAggregateDevice: checked and laid out (planAggregate),
// appended to the file with a new ID (public aggregates only), added with its
// backend. `created`: its ID.
struct AggregateAddEdit : FileEdit {
  CFDictionaryRef description = nullptr;
  AudioObjectID created = 0;
  AggregatePlan plan;
  Json record;                  // what the file received
  AudioObjectID highWater = 0;  // the lock file's kept ID, read and stored by the write
};

// AudioHardwareDestroyAggregateDevice: checked (planDestroy), erased from the
// file (public aggregates: the entry with its ID and UID), removed from the
// model. `io`: its IO record, whose IOProcs the caller stops once the edit is
// done, with no lock held.
struct AggregateRemoveEdit : FileEdit {
  AudioObjectID device = 0;
  DestroyPlan plan;
  std::shared_ptr<DeviceIO> io;
};

class Store {
 public:
  explicit Store(Server &server) : server_(server) {}

  // Check, write, apply. 0, or the refusal of the check, the write's status
  // ('what' with the problem when the file can't be read, parsed or written,
  // reported in one line unless `report` is false) or the apply's. Any
  // thread; no lock held by the caller. Blocks on the file lock and on disk IO.
  OSStatus commit(RateEdit &edit);
  OSStatus commit(PlugInStorageEdit &edit);
  OSStatus commit(AggregateAddEdit &edit);
  OSStatus commit(AggregateRemoveEdit &edit);

 private:
  template <class Edit>
  OSStatus run(Edit &edit);
  Server &server_;
  std::mutex serial_;  // one edit at a time; never taken with the model mutex held
};

// The write step: re-reads the file under an exclusive lock, lets `edit`
// change its JSON and, when `edit` returns 0, replaces the file atomically
// (temp file in the same directory, fsync, rename) if the result loads.
// Returns `edit`'s status (kUnchanged: 0, nothing written), or
// kAudioHardwareUnspecifiedError when the file can't be read, parsed or
// written (then `problem` says why; the file is left as it was). SIGXFSZ is
// held off on the writing thread for the write: a file-size limit fails it
// like a full disk does. Blocks on the lock and on disk I/O.
//
// `lastID`, when given, is the highest object ID a created device was ever
// given in this file, kept in the lock file: read before `edit` runs and
// stored before the file is replaced, so that an ID freed by a removal is not
// handed out again soon (as the audio server never does), even by a process
// that follows one killed mid-write.
OSStatus rewriteSystemFile(const std::string &path, const std::function<OSStatus(Json &)> &edit,
                           std::string *problem = nullptr, AudioObjectID *lastID = nullptr);

// Returned by an edit of rewriteSystemFile that leaves the file as it is: no write.
inline constexpr OSStatus kUnchanged = 'same';

}  // namespace simaudio

#endif
