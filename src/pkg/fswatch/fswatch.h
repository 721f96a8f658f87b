// File-change notification: watch paths and receive the changes, each with its operations.
//
// A Watcher reports on the paths it watches through two streams that one reader drains: events
// (the changed path and what happened to it), handed over in batches of all that one read of the
// kernel's queue brought, and errors (the kernel's queue overflowed, a read failed). Watching a
// file follows the file itself: after a rename the watch stays on the moved file until it is
// unwatched. Watching a folder reports changes to the names inside it.
//
//   auto w = fswatch::NewWatcher();            // Result<std::unique_ptr<Watcher>>
//   (*w)->Add("/var/log/app.log");             // every operation
//   (*w)->Add("/var/log", fswatch::kRemove);   // only names removed from the folder
//   std::optional<std::vector<fswatch::Event>> batch;
//   Select().RecvBatch((*w)->Events(), &batch).Recv((*w)->Errors(), &err).Run();
//   (*w)->Close();                              // both streams close, a waiting reader wakes
//
// One watcher serves many paths: two paths that name one file (hard links, a file renamed while
// watched under both names) each get the events of that file under their own name, and removing
// one leaves the other watched. Close ends a reader waiting on either stream at once: both
// streams are closed once the watcher has stopped, and nothing is sent after that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"

namespace zelk::pkg::fswatch {

// What happened to a path; one event may carry several.
enum Op : uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kChmod = 16,  // attribute change
};
inline constexpr uint32_t kAllOps = kCreate | kWrite | kRemove | kRename | kChmod;

struct Event {
  std::string name;  // the watched path, or the watched folder joined with the entry's name
  uint32_t op = 0;   // Op bits

  bool Has(Op o) const { return (op & o) != 0; }
};

// "CREATE|WRITE": the operations of an event, for logs and test failures.
std::string OpText(uint32_t op);

// The error text of an overflow of the kernel's queue: events were lost, the watches stay.
inline constexpr char kOverflowed[] = "event queue overflowed";

class Watcher {
 public:
  virtual ~Watcher() = default;

  // Starts watching `path` for the operations `ops` (Op bits); watching a path already watched
  // sets its operations to `ops`.
  virtual Result<> Add(const std::string& path, uint32_t ops = kAllOps) = 0;
  // Stops watching `path`; an error when it is not watched.
  virtual Result<> Remove(const std::string& path) = 0;
  // The event stream, in the order of the changes; closed after Close.
  virtual sync::BatchQueue<Event> Events() = 0;
  // The error stream; closed after Close.
  virtual sync::Channel<Error> Errors() = 0;
  // Stops the watcher, releases its descriptors and closes both streams. Later calls do nothing.
  virtual Result<> Close() = 0;
};

// A watcher over the kernel's inotify, its descriptors close-on-exec.
Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace zelk::pkg::fswatch
