// Two small inputs for the bridge's tests: "counter" (polled: one measurement per gather, counting
// up from its `start`) and "ticker" (a service input that reports every `every_ms` until stopped;
// it takes a parser). A ticker destroyed while it still runs is counted in `LeftRunning`; `on_stop`
// holds a ticker's Stop at its beginning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"

namespace zelk::plugins::bridge::testinput {

struct Inner {
  double ratio = 0.5;
};

struct CounterSettings {
  Inner inner;
  int64_t start = 5;
  std::vector<std::string> names = {"a:1", "b:2"};
  std::vector<int64_t> ports;
  bool verbose = false;
  std::string password;
  // How long a gather keeps working, so that overlapping gathers show.
  int64_t busy_us = 0;
};

inline const toml::Type& TomlType(toml::Tag<Inner>) {
  static const toml::Type& t =
      toml::Record<Inner>("testinput.Inner").Field("Ratio", &Inner::ratio).Done();
  return t;
}
inline const toml::Type& TomlType(toml::Tag<CounterSettings>) {
  static const toml::Type& t = toml::Record<CounterSettings>("testinput.CounterSettings")
                                   .Embed(&CounterSettings::inner)
                                   .Field("Start", &CounterSettings::start)
                                   .Field("Names", &CounterSettings::names)
                                   .Field("Ports", &CounterSettings::ports)
                                   .Field("Verbose", &CounterSettings::verbose)
                                   .Field("Password", &CounterSettings::password)
                                   .Field("BusyUs", &CounterSettings::busy_us)
                                   .Done();
  return t;
}

class Counter final : public inputs::Input {
 public:
  toml::Place Settings() override { return toml::PlaceOf(s_); }
  // A negative start refuses to initialise.
  bool HasInit() const override { return true; }
  Result<void> Init() override {
    if (s_.start < 0) return Fail("negative start");
    return {};
  }
  Result<void> Gather(inputs::Accumulator& acc) override {
    if (inside_.fetch_add(1) > 0) ++overlaps;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(s_.busy_us);
         std::chrono::steady_clock::now() < end;) {
    }
    --inside_;
    int64_t n = s_.start + count_++;
    acc.AddFields("counter",
                  {{"count", inputs::FieldValue(n)},
                   {"ok", inputs::FieldValue(true)},
                   {"ports", inputs::FieldValue(static_cast<int64_t>(s_.ports.size()))}},
                  {{"names", std::to_string(s_.names.size())}});
    acc.AddError(std::nullopt);
    return {};
  }
  bool SetLog(std::shared_ptr<inputs::Logger> log) override {
    log_ = std::move(log);
    return true;
  }

  CounterSettings s_;
  std::atomic<int> overlaps{0};
  std::atomic<int> inside_{0};
  std::atomic<int64_t> count_{0};
  std::shared_ptr<inputs::Logger> log_;
};

struct TickerSettings {
  int64_t every_ms = 5;
};
inline const toml::Type& TomlType(toml::Tag<TickerSettings>) {
  static const toml::Type& t = toml::Record<TickerSettings>("testinput.TickerSettings")
                                   .Field("EveryMs", &TickerSettings::every_ms)
                                   .Done();
  return t;
}

inline std::atomic<int>& LeftRunning() {
  static std::atomic<int> n{0};
  return n;
}

class Ticker final : public inputs::Input, public inputs::ServiceInput, public inputs::ParserInput {
 public:
  ~Ticker() override {
    if (Running()) ++LeftRunning();
    Stop();
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return thread_.joinable();
  }
  inputs::ParserInput* AsParserInput() override { return this; }
  void SetParser(std::shared_ptr<inputs::Parser> p) override { parser = std::move(p); }
  std::shared_ptr<inputs::Parser> parser;
  toml::Place Settings() override { return toml::PlaceOf(s_); }
  Result<void> Gather(inputs::Accumulator&) override { return {}; }
  inputs::ServiceInput* AsService() override { return this; }
  Result<void> Start(std::shared_ptr<inputs::Accumulator> acc) override {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return Fail("already started");
    ++starts;
    stopping_ = false;
    thread_ = std::thread([this, acc] {
      int64_t i = 0;
      std::unique_lock lock(mu_);
      while (!stopping_) {
        lock.unlock();
        acc->AddMetrics({inputs::Metric{"tick", {{"n", inputs::FieldValue(i++)}}, {}, {}}});
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(s_.every_ms), [this] { return stopping_; });
      }
    });
    return {};
  }
  void Stop() override {
    if (on_stop) on_stop();
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    std::thread t = std::move(thread_);
    lock.unlock();
    if (t.joinable()) t.join();
  }

  TickerSettings s_;
  std::atomic<int> starts{0};
  // Runs as each Stop begins; a test holds a stop there.
  std::function<void()> on_stop;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

inline void Register() {
  inputs::Add("counter", [] { return std::make_unique<Counter>(); });
  inputs::Add("ticker", [] { return std::make_unique<Ticker>(); });
}

}  // namespace zelk::plugins::bridge::testinput
