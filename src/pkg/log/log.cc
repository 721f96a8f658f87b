/*
 * Carries a log entry from the call that makes it to the sink that stores or prints it. An entry
 * handle checks the level, builds a record from its fields and the source location, and hands it
 * to the logger, which formats it with the current layout and passes record and text to the
 * current sink. The logger's mutex guards layout, sink and exit function and is held during the
 * sink's write, while the level is an atomic read without it. Two text layouts, a descriptor sink
 * and a memory sink for tests are implemented here.
 */
#include "pkg/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>

#include "pkg/timefmt/timefmt.h"

namespace zelk::pkg::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached when a number outside the enumeration was cast to a level.
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string l(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "panic") return Level::kPanic;
  if (l == "fatal") return Level::kFatal;
  if (l == "error") return Level::kError;
  if (l == "warn" || l == "warning") return Level::kWarning;
  if (l == "info") return Level::kInfo;
  if (l == "debug") return Level::kDebug;
  if (l == "trace") return Level::kTrace;
  // Quotes the text as given, not the lowercased copy.
  return Fail("not a valid log Level: " + value::Quote(text));
}

std::string PlainLayout::Format(const Record& r) const {
  std::string name(LevelName(r.level));
  std::string head;
  // Four letters keep the heads equally wide: "warning" gives WARN and "panic" gives PANI.
  for (size_t i = 0; i < name.size() && i < 4; i++) {
    head += static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  }
  // The width pads but never cuts: a 10-character message gets 34 spaces of padding, while one of
  // 60 is written whole and pushes the fields right.
  std::string out = fmt::format("{}[{}] {:<44} ", head, timefmt::FormatRFC3339(r.time), r.message);
  for (const auto& [k, v] : r.fields) {
    out += ' ';
    out += k;
    out += '=';
    out += value::SprintPlus(v);
  }
  out += '\n';
  return out;
}

namespace {

// Whether a value of the key=value layout needs quotes.
bool NeedsQuoting(std::string_view text) {
  // Anything outside the list asks for quotes, including spaces, '=', quotes, control characters
  // and every non-ASCII byte. Empty text has no such character and stays bare.
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendKeyValue(std::string& out, std::string_view key, std::string_view text) {
  // The separator depends on the line being non-empty, so the first pair gets no leading space.
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (NeedsQuoting(text)) {
    out += value::Quote(text);
  } else {
    out += text;
  }
}

}  // namespace

std::string KeyValueLayout::Format(const Record& r) const {
  std::string out;
  // A size estimate to save reallocations; longer entries still grow the string.
  out.reserve(64 + r.message.size() + 32 * r.fields.size());
  AppendKeyValue(out, "time", timefmt::FormatRFC3339(r.time, zone_));
  AppendKeyValue(out, "level", LevelName(r.level));
  if (!r.message.empty()) AppendKeyValue(out, "msg", r.message);
  auto append = [&out](std::string_view k, const value::Value& v) {
    if (v.kind() == value::Value::Kind::kString) {
      AppendKeyValue(out, k, v.AsString());
    } else {
      AppendKeyValue(out, k, value::Sprint(v));
    }
  };
  // A field must not pass for the entry's own time, level or message.
  auto own = [](std::string_view k) { return k == "time" || k == "level" || k == "msg"; };
  // The common case has no clash, and the fields are already in key order, so no second map is
  // built.
  if (std::none_of(r.fields.begin(), r.fields.end(), [&](const auto& f) { return own(f.first); })) {
    for (const auto& [k, v] : r.fields) append(k, v);
  } else {
    // Renaming changes the order, hence the new sorted map: "id" and "time" become "fields.time"
    // and "id". A renamed field replaces one that already had the prefixed name.
    std::map<std::string, const value::Value*> fields;
    for (const auto& [k, v] : r.fields) {
      if (own(k)) {
        fields.insert_or_assign("fields." + k, &v);
      } else {
        fields.emplace(k, &v);
      }
    }
    for (const auto& [k, v] : fields) append(k, *v);
  }
  out += '\n';
  return out;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::shared_ptr<const Layout> StandardLayout(int fd) {
  if (IsTerminal(fd)) return std::make_shared<PlainLayout>();
  return std::make_shared<KeyValueLayout>();
}

void FdSink::Write(const Record&, std::string_view formatted) {
  // write may accept just part of the text, so the loop goes on with the remainder.
  while (!formatted.empty()) {
    ssize_t n = ::write(fd_, formatted.data(), formatted.size());
    if (n <= 0) {
      // A signal that interrupts the call leads to another try. Any other error, or a result of
      // zero, drops the rest of the entry without a report.
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    formatted.remove_prefix(static_cast<size_t>(n));
  }
}

void MemorySink::Write(const Record& record, std::string_view formatted) {
  {
    // Both vectors grow under one lock, so a line and its record share the same index. The lock
    // ends before waiters are woken, so they need not block on it at once.
    std::lock_guard lk(mu_);
    records_.push_back(record);
    lines_.emplace_back(formatted);
  }
  cv_.notify_all();
}

std::vector<Record> MemorySink::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<Record> MemorySink::WithMessage(std::string_view message) const {
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

bool MemorySink::WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held and must not call this sink's methods, which would lock the
  // same mutex again. It is tested before the first wait, so entries already stored count.
  return cv_.wait_for(lk, timeout, [&] { return pred(records_); });
}

bool MemorySink::WaitForMessage(std::string_view message, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Record>& rs) {
        return std::any_of(rs.begin(), rs.end(),
                           [&](const Record& r) { return r.message == message; });
      },
      timeout);
}

void MemorySink::Clear() {
  std::lock_guard lk(mu_);
  records_.clear();
  lines_.clear();
}

// Starts with the plain layout on standard error, descriptor 2.
Logger::Logger()
    : layout_(std::make_shared<PlainLayout>()),
      sink_(std::make_shared<FdSink>(2)),
      exit_([](int code) { std::exit(code); }) {}

void Logger::SetLayout(std::shared_ptr<const Layout> layout) {
  std::lock_guard lk(mu_);
  layout_ = std::move(layout);
}

std::shared_ptr<const Layout> Logger::layout() const {
  std::lock_guard lk(mu_);
  return layout_;
}

void Logger::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

// An empty function is allowed and turns the exit step off.
void Logger::SetExitFunc(std::function<void(int)> exit_func) {
  std::lock_guard lk(mu_);
  exit_ = std::move(exit_func);
}

void Logger::Write(Record record) {
  // Copies of the pointers keep layout and sink alive if another thread replaces them meanwhile;
  // this entry still uses the old ones. Formatting happens without the lock, so one layout may be
  // formatting on several threads at once.
  std::shared_ptr<const Layout> layout;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lk(mu_);
    layout = layout_;
    sink = sink_;
  }
  std::string text = layout->Format(record);
  // Held across the sink's write so that entries cannot mix. A sink must therefore not write
  // through the same logger, which would lock mu_ twice.
  std::lock_guard lk(mu_);
  sink->Write(record, text);
  if (record.level == Level::kFatal && exit_) {
    // The exit function is copied and called unlocked, because it may use this logger again, for
    // instance from destructors that std::exit runs. If it returns, as a test's replacement may,
    // the mutex is locked again for the guard to release.
    auto exit_func = exit_;
    mu_.unlock();
    exit_func(1);
    mu_.lock();
  }
}

std::shared_ptr<Logger> Default() {
  // Created at first use, with thread-safe initialization, so entries built during static
  // initialization find it ready.
  static std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  return logger;
}

Entry Entry::With(std::string key, value::Value v) const {
  // The copy leaves this entry unchanged, so a shared base entry can be extended independently. A
  // key already present gets the new value.
  Entry e = *this;
  e.fields_.insert_or_assign(std::move(key), std::move(v));
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) e.fields_.insert_or_assign(k, v);
  return e;
}

void Entry::Log(Level level, std::string_view message, std::source_location loc) const {
  // Disabled levels return before the fields and message are copied.
  if (!Enabled(level)) return;
  Record r;
  r.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  r.level = level;
  r.message = std::string(message);
  r.fields = fields_;
  r.function = loc.function_name();
  r.file = loc.file_name();
  r.line = static_cast<int>(loc.line());
  logger_->Write(std::move(r));
}

// Passes the caller's location on; otherwise the record would name this function.
void Entry::Fatal(std::string_view m, std::source_location l) const { Log(Level::kFatal, m, l); }

void Entry::Panic(std::string_view m, std::source_location l) const {
  Log(Level::kPanic, m, l);
  // Thrown after the logger has returned, so the entry reaches the sink before unwinding starts.
  throw PanicError(std::string(m));
}

// Changes the given logger for good: nothing restores the earlier sink or level. Layout and exit
// function stay as they were, so a fatal entry still exits unless that function is replaced.
std::shared_ptr<MemorySink> CaptureForTest(const std::shared_ptr<Logger>& logger) {
  auto sink = std::make_shared<MemorySink>();
  logger->SetSink(sink);
  logger->SetLevel(Level::kTrace);
  return sink;
}

}  // namespace zelk::pkg::log
