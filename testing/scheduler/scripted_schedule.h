// A schedule whose every Wait takes the next response the test hands it, so tests of the firing
// loop decide exactly when and how a task fires.
//
//   auto s = std::make_shared<ScriptedSchedule>();
//   ... create and start a task with s ...
//   s->Fire();                                    // one firing: active, 0 missed, now
//   s->Respond(Response(ScheduleState::kEnded, 0, now));
//   s->Waiters();                                 // Wait calls in progress
//
// Clones share the script (the scheduler gives each task its own clone), so the test keeps
// driving the task's schedule through the object it made. Wait ends with the context's error
// when the context ends first, as every schedule's does.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/chrono/chrono.h"
#include "pkg/errors/errors.h"
#include "pkg/schedule/schedule.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/select.h"

namespace zelk::testing::scheduler {

// g++ 12 warns that the error inside a moved Response may be read uninitialized when the
// response holds none; a disengaged optional's payload is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

class ScriptedSchedule final : public pkg::schedule::Schedule {
 public:
  ScriptedSchedule() : script_(std::make_shared<Script>()) {}

  // Hands `r` to the next Wait; blocks until a Wait takes it.
  void Respond(pkg::schedule::Response r) { script_->responses.Send(std::move(r)); }
  // One active response stamped now.
  void Fire(uint64_t missed = 0) {
    Respond(
        pkg::schedule::Response(pkg::schedule::ScheduleState::kActive, missed, pkg::chrono::Now()));
  }
  // Wait calls in progress, on this schedule and its clones.
  int Waiters() const { return script_->waiters.load(); }
  // What Validate answers from now on.
  void SetValidateError(std::optional<Error> err) {
    std::lock_guard lock(script_->mu);
    script_->validate = std::move(err);
  }

  pkg::schedule::ScheduleState GetState() const override {
    return pkg::schedule::ScheduleState::kActive;
  }
  Result<> Validate() override {
    std::lock_guard lock(script_->mu);
    if (script_->validate) return Fail(*script_->validate);
    return {};
  }
  Result<pkg::schedule::Response> Wait(pkg::schedule::TimePoint,
                                       const pkg::sync::Context& ctx) override {
    script_->waiters.fetch_add(1);
    std::optional<pkg::schedule::Response> r;
    const int got = pkg::sync::Select().Recv(script_->responses, &r).Done(ctx).Run();
    script_->waiters.fetch_sub(1);
    if (got != 0 || !r) return Fail(ctx.Err().value_or(Error("script closed")));
    return *r;
  }
  std::unique_ptr<pkg::schedule::Schedule> Clone() const override {
    return std::unique_ptr<ScriptedSchedule>(new ScriptedSchedule(script_));
  }

 private:
  struct Script {
    pkg::sync::Channel<pkg::schedule::Response> responses{0};
    std::atomic<int> waiters{0};
    std::mutex mu;
    std::optional<Error> validate;
  };
  explicit ScriptedSchedule(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  std::shared_ptr<Script> script_;
};

#pragma GCC diagnostic pop

}  // namespace zelk::testing::scheduler
