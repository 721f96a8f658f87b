// The structured logger every program of zelk writes through: levels trace to panic, entries
// with a message and a table of fields, a layout that turns an entry into text, and a sink.
//
//   log::Entry lg = log::Entry().With("_module", "plugin-exec");
//   lg.With("plugin-name", name).Infof("started {}", path);
//
// The level is checked before anything is formatted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::pkg::log {

// Numbered as the plugins' launch argument numbers them (info is 4).
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelName(Level level);
// Reads a level name ("warn" and "warning" both read as warning), any case.
Result<Level> ParseLevel(std::string_view text);

using Fields = std::map<std::string, value::Value, std::less<>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One log entry as the layouts see it.
struct Record {
  TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
  // The calling function and its source place (the JSON layout shows them at debug and trace).
  std::string function;
  std::string file;
  int line = 0;
};

class Layout {
 public:
  virtual ~Layout() = default;
  // The text of one entry, ending with a newline.
  virtual std::string Format(const Record& record) const = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record, std::string_view formatted) = 0;
};

// The default layout until a program chooses one: "INFO[<RFC 3339>] <message padded to 44>"
// followed by " key=value" per field in key order, values in their %+v form.
class PlainLayout : public Layout {
 public:
  std::string Format(const Record& record) const override;
};

// The key=value layout for output that is not a terminal, where a reader finds the level in
// "level=<name>" (the daemon reads its plugins' standard error so):
//   time="2021-03-04T05:06:07+01:00" level=debug msg="Heartbeat received" timestamp="..."
// "time" is RFC 3339 in whole seconds, "msg" is left out for an empty message, the fields follow
// in key order, and a field named "time", "level" or "msg" is written as "fields.<key>". A value
// holding only letters, digits and "-._/@^+" is written bare (an empty one too), any other in
// double quotes with backslash escapes, so an entry is always one line.
class KeyValueLayout : public Layout {
 public:
  explicit KeyValueLayout(timefmt::Zone zone = timefmt::Zone::kLocal) : zone_(zone) {}
  std::string Format(const Record& record) const override;

 private:
  timefmt::Zone zone_;
};

// Whether `fd` is a terminal.
bool IsTerminal(int fd);

// The layout of a program's own log output on `fd`: the plain layout for a terminal, which a
// person reads, and the key=value layout for a pipe or a file, which a program reads.
std::shared_ptr<const Layout> StandardLayout(int fd);

// Writes whole entries to a file descriptor (standard error by default).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd = 2) : fd_(fd) {}
  void Write(const Record& record, std::string_view formatted) override;

 private:
  int fd_;
};

// Keeps every entry in memory; tests read and wait on it.
class MemorySink : public Sink {
 public:
  void Write(const Record& record, std::string_view formatted) override;
  std::vector<Record> Records() const;
  std::vector<std::string> Lines() const;
  // Entries whose message equals `message`.
  std::vector<Record> WithMessage(std::string_view message) const;
  bool Contains(std::string_view message) const { return !WithMessage(message).empty(); }
  // Waits until `pred(records)` holds or the timeout passes; returns whether it held.
  bool WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits until an entry with `message` was written.
  bool WaitForMessage(std::string_view message, std::chrono::milliseconds timeout) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<Record> records_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  Logger();
  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  void SetLayout(std::shared_ptr<const Layout> layout);
  std::shared_ptr<const Layout> layout() const;
  void SetSink(std::shared_ptr<Sink> sink);
  // Called after a fatal entry is written (exit by default; tests replace it).
  void SetExitFunc(std::function<void(int)> exit_func);
  // Formats and writes one entry; whole entries never interleave.
  void Write(Record record);

 private:
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  mutable std::mutex mu_;
  std::shared_ptr<const Layout> layout_;
  std::shared_ptr<Sink> sink_;
  std::function<void(int)> exit_;
};

// The process-wide logger.
std::shared_ptr<Logger> Default();

// Thrown by Entry::Panic after the entry is written.
struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A logger plus a set of fields; cheap to copy. Adding a field returns a new entry.
class Entry {
 public:
  Entry() : logger_(Default()) {}
  explicit Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  Entry With(std::string key, value::Value v) const;
  Entry WithFields(const Fields& fields) const;
  // The field "error" with the error's text.
  Entry WithError(const ::zelk::Error& err) const { return With("error", value::Value(err)); }

  bool Enabled(Level level) const { return logger_->Enabled(level); }
  const Fields& fields() const { return fields_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }

  void Log(Level level, std::string_view message,
           std::source_location loc = std::source_location::current()) const;
  void Trace(std::string_view m, std::source_location l = std::source_location::current()) const {
    Log(Level::kTrace, m, l);
  }
  void Debug(std::string_view m, std::source_location l = std::source_location::current()) const {
    Log(Level::kDebug, m, l);
  }
  void Info(std::string_view m, std::source_location l = std::source_location::current()) const {
    Log(Level::kInfo, m, l);
  }
  void Warn(std::string_view m, std::source_location l = std::source_location::current()) const {
    Log(Level::kWarning, m, l);
  }
  void Error(std::string_view m, std::source_location l = std::source_location::current()) const {
    Log(Level::kError, m, l);
  }
  // Writes the entry and ends the process with status 1 (through the logger's exit function).
  void Fatal(std::string_view m, std::source_location l = std::source_location::current()) const;
  // Writes the entry and throws PanicError with the message.
  [[noreturn]] void Panic(std::string_view m,
                          std::source_location l = std::source_location::current()) const;

  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kTrace, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kWarning, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::shared_ptr<Logger> logger_;
  Fields fields_;
};

// Installs a fresh memory sink on `logger` (trace level) and returns it; for tests.
std::shared_ptr<MemorySink> CaptureForTest(const std::shared_ptr<Logger>& logger = Default());

}  // namespace zelk::pkg::log
