// The operation table through which the log sources hand their lines to the syslog forwarder.
// `syslog::Logger` is its implementation.
//
//   sender->Start();
//   sender->Write("hello", "app");                 // one line
//   sender->WriteLines(lines_of_one_read, "app");  // a batch: one hand-over, waits while full
//   sender->LoggerStats()->LinesTotal += n;
//   sender->Close();
//
// Guarantees: lines handed over from one thread go out in the order given. A hand-over waits
// while the forwarder's queue is full, so a slow or absent endpoint holds the sources back instead
// of growing memory; Close releases every such wait (the lines not queued are dropped, as after a
// close). Lines written before Start or after Close are dropped without a count.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "plugins/zelk-plugin-collector-logs/sender/stats.h"

namespace zelk::plugins::collectorlogs::sender {

class Sender {
 public:
  virtual ~Sender() = default;

  // Stops the forwarder: ends a delivery in progress and every wait of a hand-over, closes the
  // connection and the error report queue. The result is the connection's closing error; a second
  // call does nothing and returns no error.
  virtual Result<void> Close() = 0;
  // Failures to connect and to write, offered without waiting (only a receiver waiting at that
  // moment gets one); closed by Close.
  virtual pkg::sync::Channel<Error> ErrorsChan() const = 0;
  // The counter set itself; the sources add LinesTotal, LinesForwarded and LinesSkipped to it.
  virtual std::shared_ptr<Stats> LoggerStats() const = 0;
  // Starts the write thread; a second call does nothing.
  virtual void Start() = 0;
  // Hands one line over; waits while the queue is full. Callable from any number of threads.
  virtual void Write(std::string_view message, std::string_view tag) = 0;
  // Hands the lines of one read over in one call, all with one tag and one time; waits while the
  // queue is full. Callable from any number of threads; one call's lines stay in order.
  virtual void WriteLines(std::span<const std::string_view> messages, std::string_view tag) = 0;
};

}  // namespace zelk::plugins::collectorlogs::sender
