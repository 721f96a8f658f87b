// Select: waits for the first of several cases, like Go's select statement.
//
//   std::optional<Job> job;
//   switch (Select().Recv(jobs, &job).Closed(stop).After(5s).Run()) {
//     case 0: ...  // job holds a value, or std::nullopt when `jobs` was closed
//     case 1: ...  // `stop` was closed
//     case 2: ...  // five seconds passed
//   }
//
// Cases are numbered in the order they were added; Run returns the number of the case that fired
// and, for a handler-style case, calls its handler (outside every lock) before returning. When
// several cases are ready at once, one of them is chosen at random. A value is received by exactly
// one waiting Select or Recv. A Select runs once.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/waiter.h"

namespace zelk::pkg::sync {

class Context;

class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Receives from `ch` into `*out` (when given): a value, or std::nullopt when `ch` is closed and
  // drained. A nil channel never fires.
  template <typename T>
  Select& Recv(const Channel<T>& ch, std::optional<T>* out = nullptr) {
    return Add(std::make_unique<RecvCase<T, NoHandler>>(ch, out, NoHandler{}));
  }
  // Receives from `ch` and calls `on(std::optional<T>)`.
  template <typename T, typename F>
  requires std::invocable<F&, std::optional<T>> Select& Recv(const Channel<T>& ch, F on) {
    return Add(std::make_unique<RecvCase<T, F>>(ch, nullptr, std::move(on)));
  }

  // Sends `value` on `ch`; `*sent` (when given) tells whether it went (false: `ch` was closed,
  // which also makes the case fire). The value is consumed only when it went.
  template <typename T>
  Select& Send(const Channel<T>& ch, std::type_identity_t<T> value, bool* sent = nullptr) {
    return Add(std::make_unique<SendCase<T, NoHandler>>(ch, std::move(value), sent, NoHandler{}));
  }
  // Sends `value` on `ch` and calls `on(bool sent)`.
  template <typename T, typename F>
  requires std::invocable<F&, bool> Select& Send(const Channel<T>& ch, T value, F on) {
    return Add(std::make_unique<SendCase<T, F>>(ch, std::move(value), nullptr, std::move(on)));
  }

  // Takes the whole batch of `q` into `*out` (when given): its items, or std::nullopt when `q` is
  // closed and drained. A nil queue never fires.
  template <typename T>
  Select& RecvBatch(const BatchQueue<T>& q, std::optional<std::vector<T>>* out = nullptr) {
    return Add(std::make_unique<BatchRecvCase<T>>(q, out));
  }
  // Appends `*items` (counted as `bytes`) to `q`; `*sent` (when given) tells whether they went
  // (false: `q` was closed, which also makes the case fire). `*items` is moved from only when they
  // went.
  template <typename T>
  Select& SendBatch(const BatchQueue<T>& q, std::vector<T>* items, size_t bytes,
                    bool* sent = nullptr) {
    return Add(std::make_unique<BatchSendCase<T>>(q, items, bytes, sent));
  }

  // Fires once `signal` is closed.
  Select& Closed(const Signal& signal, std::function<void()> on = {});
  // Fires once `ctx` is done (cancelled or past its deadline). A context that can never end (the
  // background context) never fires.
  Select& Done(const Context& ctx, std::function<void()> on = {});
  // Fires when `timeout` has passed since Run started.
  Select& After(std::chrono::nanoseconds timeout, std::function<void()> on = {});
  // Fires at `deadline`.
  Select& Until(std::chrono::steady_clock::time_point deadline, std::function<void()> on = {});
  // Fires at once when no other case is ready: Run never blocks.
  Select& Default(std::function<void()> on = {});

  // Waits for the first case and returns its number; -1 when no case can ever fire (only nil
  // channels, no timer and no default), instead of blocking for ever.
  int Run();

 private:
  struct NoHandler {};

  class Case {
   public:
    enum class Kind { kSource, kNever, kTimer, kDefault };
    virtual ~Case() = default;
    virtual void Fire() = 0;

    Kind kind = Kind::kSource;
    internal::Source* source = nullptr;
    internal::Waiter waiter;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::nanoseconds timeout{0};
    bool relative = false;
  };

  template <typename T, typename F>
  class RecvCase final : public Case {
   public:
    RecvCase(const Channel<T>& ch, std::optional<T>* out, F on)
        : ch_(ch), out_(out), on_(std::move(on)) {
      source = ch_.source();
      if (source == nullptr) kind = Kind::kNever;
      waiter.op = internal::Op::kRecv;
      waiter.slot = &value_;
    }
    void Fire() override {
      if constexpr (std::is_same_v<F, NoHandler>) {
        if (out_ != nullptr) *out_ = std::move(value_);
      } else {
        on_(std::move(value_));
      }
    }

   private:
    Channel<T> ch_;
    std::optional<T>* out_;
    F on_;
    std::optional<T> value_;
  };

  template <typename T, typename F>
  class SendCase final : public Case {
   public:
    SendCase(const Channel<T>& ch, T value, bool* sent, F on)
        : ch_(ch), value_(std::move(value)), sent_(sent), on_(std::move(on)) {
      source = ch_.source();
      if (source == nullptr) kind = Kind::kNever;
      waiter.op = internal::Op::kSend;
      waiter.slot = &value_;
    }
    void Fire() override {
      if constexpr (std::is_same_v<F, NoHandler>) {
        if (sent_ != nullptr) *sent_ = waiter.ok;
      } else {
        on_(waiter.ok);
      }
    }

   private:
    Channel<T> ch_;
    T value_;
    bool* sent_;
    F on_;
  };

  template <typename T>
  class BatchRecvCase final : public Case {
   public:
    BatchRecvCase(const BatchQueue<T>& q, std::optional<std::vector<T>>* out) : q_(q), out_(out) {
      source = q_.source();
      if (source == nullptr) kind = Kind::kNever;
      waiter.op = internal::Op::kRecv;
      waiter.slot = &value_;
    }
    void Fire() override {
      if (out_ != nullptr) *out_ = std::move(value_);
    }

   private:
    BatchQueue<T> q_;
    std::optional<std::vector<T>>* out_;
    std::optional<std::vector<T>> value_;
  };

  template <typename T>
  class BatchSendCase final : public Case {
   public:
    BatchSendCase(const BatchQueue<T>& q, std::vector<T>* items, size_t bytes, bool* sent)
        : q_(q), send_{items, bytes}, sent_(sent) {
      source = q_.source();
      if (source == nullptr) kind = Kind::kNever;
      waiter.op = internal::Op::kSend;
      waiter.slot = &send_;
    }
    void Fire() override {
      if (sent_ != nullptr) *sent_ = waiter.ok;
    }

   private:
    BatchQueue<T> q_;
    internal::BatchSend<T> send_;
    bool* sent_;
  };

  class PlainCase;

  Select& Add(std::unique_ptr<Case> c);

  std::vector<std::unique_ptr<Case>> cases_;
  bool ran_ = false;
};

}  // namespace zelk::pkg::sync
