// File-change notification: watch paths and receive one event per change, with its operations.
//
// A Watcher reports on the paths it watches through two streams that one reader drains: events
// (the changed path and what happened to it) and errors (the kernel's queue overflowed, a read
// failed). Watching a file follows the file itself: after a rename the watch stays on the moved
// file until it is unwatched. Watching a folder reports changes to the names inside it.
//
//   auto w = fswatch::NewWatcher();            // Result<std::unique_ptr<Watcher>>
//   (*w)->Add("/var/log/app.log");
//   std::optional<fswatch::Event> ev;
//   Select().Recv((*w)->Events(), &ev).Recv((*w)->Errors(), &err).Run();
//   (*w)->Close();                              // both streams close, a waiting reader wakes
//
// Close ends a reader waiting on either stream at once: both streams are closed once the watcher
// has stopped, and nothing is sent after that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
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

struct Event {
  std::string name;  // the watched path, or the watched folder joined with the entry's name
  uint32_t op = 0;   // Op bits

  bool Has(Op o) const { return (op & o) != 0; }
};

// "CREATE|WRITE": the operations of an event, for logs and test failures.
std::string OpText(uint32_t op);

class Watcher {
 public:
  virtual ~Watcher() = default;

  // Starts watching `path`; watching a path already watched does nothing.
  virtual Result<> Add(const std::string& path) = 0;
  // Stops watching `path`; an error when it is not watched.
  virtual Result<> Remove(const std::string& path) = 0;
  // The event stream; closed after Close.
  virtual sync::Channel<Event> Events() = 0;
  // The error stream; closed after Close.
  virtual sync::Channel<Error> Errors() = 0;
  // Stops the watcher, releases its descriptors and closes both streams. Later calls do nothing.
  virtual Result<> Close() = 0;
};

// A watcher over the kernel's inotify, its descriptors close-on-exec.
Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace zelk::pkg::fswatch
