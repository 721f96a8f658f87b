// The socket_listener input, a service input: listens on one address and parses what arrives
// with its parser (the data format of the task), reporting the measurements as they come.
//
//   service_address = "tcp://127.0.0.1:8094"   # tcp, tcp4, tcp6, udp, udp4, udp6, unix, unixgram
//   max_connections = 1024                    # stream sockets; more are closed at once
//   read_timeout = "0s"                       # a quiet stream connection is closed (0: never)
//   read_buffer_size = 0                      # the socket's receive buffer in bytes (0: system)
//   socket_mode = ""                          # octal mode of a unix socket ("0660")
//   keep_alive_period = "0s"                  # TCP keep-alive probes after this long idle
//   tls_cert, tls_key, tls_allowed_cacerts    # TLS on tcp; clients verified when CAs are given
//
// Each reader parses a whole read at once and hands its measurements over in one batch of at
// most 1000; a full queue behind the accumulator makes the reader wait, so a TCP sender is pushed
// back. Lines longer than 1 MiB are dropped, and a malformed line is logged and skipped; neither
// closes the connection. A unix socket left by a process that is gone is removed before binding;
// one that still answers, or any other file, is left alone and the start fails.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

namespace zelk::plugins::bridge::inputs::socket_listener {

struct Settings {
  std::string service_address{"tcp://127.0.0.1:8094"};
  int max_connections = 1024;
  settings::Duration read_timeout{};
  int64_t read_buffer_size = 0;
  std::string socket_mode{};
  settings::Duration keep_alive_period{};
  std::string tls_cert{};
  std::string tls_key{};
  std::vector<std::string> tls_allowed_cacerts{};
};
const toml::Type& TomlType(toml::Tag<Settings>);

// The largest line kept, and the most measurements handed over at once.
inline constexpr size_t kMaxLine = 1 << 20;
inline constexpr size_t kMaxBatch = 1000;

// Splits stream bytes into lines and parses them in batches. `Feed` takes one read's bytes;
// `Finish` the end of the stream (a last line without its line feed counts).
class LineReader {
 public:
  LineReader(std::shared_ptr<Parser> parser, std::shared_ptr<Accumulator> acc,
             std::shared_ptr<Logger> log)
      : parser_(std::move(parser)), acc_(std::move(acc)), log_(std::move(log)) {}
  void Feed(std::string_view bytes);
  void Finish();

 private:
  void Line(std::string_view line);
  void Flush();

  std::shared_ptr<Parser> parser_;
  std::shared_ptr<Accumulator> acc_;
  std::shared_ptr<Logger> log_;
  std::string pending_;
  bool skipping_ = false;  // inside a line that grew beyond kMaxLine
  std::vector<Metric> batch_;
};

class SocketListener final : public Input, public ServiceInput, public ParserInput {
 public:
  SocketListener();
  ~SocketListener() override;
  toml::Place Settings() override { return toml::PlaceOf(settings_); }
  Result<void> Gather(Accumulator&) override { return {}; }
  ServiceInput* AsService() override { return this; }
  ParserInput* AsParserInput() override { return this; }
  void SetParser(std::shared_ptr<Parser> parser) override { parser_ = std::move(parser); }
  bool SetLog(std::shared_ptr<Logger> log) override {
    log_ = std::move(log);
    return true;
  }
  Result<void> Start(std::shared_ptr<Accumulator> acc) override;
  void Stop() override;

  // The bound address ("127.0.0.1:40000", or the socket path); for tests that bind port 0.
  std::string BoundAddress() const;

 private:
  struct State;
  socket_listener::Settings settings_;
  std::shared_ptr<Parser> parser_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<State> state_;
};

inline void Register() {
  Add("socket_listener", [] { return std::make_unique<SocketListener>(); });
}

}  // namespace zelk::plugins::bridge::inputs::socket_listener
