/*
 * Builds a list of cases and runs it once: the builder methods append to `cases_`, and a case's
 * position there is the number Run returns. Run locks every distinct source, tries the source
 * cases in shuffled order, then falls back to an expired timer and last to a default. If nothing
 * fires, it queues one waiter per source case before unlocking and sleeps on a Selector that a
 * peer or the timer claims. Afterwards it takes the waiters off their queues and calls the
 * winner's Fire with no lock held.
 */
#include "pkg/sync/select.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "pkg/sync/context.h"

namespace zelk::pkg::sync {

namespace {

// A small per-thread generator for the order in which ready cases are tried.
uint32_t NextRandom() {
  thread_local uint64_t state =
      reinterpret_cast<uintptr_t>(&state) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
}

// Holds the sources' mutexes for its lifetime. It keeps only a reference to the vector, which must
// outlive it, stay unchanged and list no source twice, since a thread may not lock a std::mutex it
// already owns.
class LockAll {
 public:
  explicit LockAll(const std::vector<internal::Source*>& sources) : sources_(sources) {
    for (auto* s : sources_) s->mu.lock();
  }
  ~LockAll() {
    for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) (*it)->mu.unlock();
  }
  LockAll(const LockAll&) = delete;
  LockAll& operator=(const LockAll&) = delete;

 private:
  const std::vector<internal::Source*>& sources_;
};

}  // namespace

class Select::PlainCase final : public Case {
 public:
  PlainCase(Kind k, internal::Source* src, std::function<void()> on, Signal keep = Signal())
      : keep_(std::move(keep)), on_(std::move(on)) {
    kind = k;
    source = src;
  }
  void Fire() override {
    if (on_) on_();
  }

 private:
  // Keeps a signal's state alive for as long as the case may wait on it.
  Signal keep_;
  std::function<void()> on_;
};

Select::Select() = default;
Select::~Select() = default;

Select& Select::Add(std::unique_ptr<Case> c) {
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Closed(const Signal& signal, std::function<void()> on) {
  return Add(
      std::make_unique<PlainCase>(Case::Kind::kSource, signal.source(), std::move(on), signal));
}

Select& Select::Done(const Context& ctx, std::function<void()> on) {
  // A context without cancel state still takes a place in the list, as a case that can't fire, so
  // the numbers of later cases don't shift.
  if (ctx.cancel_state() == nullptr) {
    return Add(std::make_unique<PlainCase>(Case::Kind::kNever, nullptr, std::move(on)));
  }
  return Closed(ctx.Done(), std::move(on));
}

Select& Select::After(std::chrono::nanoseconds timeout, std::function<void()> on) {
  auto c = std::make_unique<PlainCase>(Case::Kind::kTimer, nullptr, std::move(on));
  c->relative = true;
  c->timeout = timeout;
  return Add(std::move(c));
}

Select& Select::Until(std::chrono::steady_clock::time_point deadline, std::function<void()> on) {
  auto c = std::make_unique<PlainCase>(Case::Kind::kTimer, nullptr, std::move(on));
  c->deadline = deadline;
  return Add(std::move(c));
}

Select& Select::Default(std::function<void()> on) {
  return Add(std::make_unique<PlainCase>(Case::Kind::kDefault, nullptr, std::move(on)));
}

int Select::Run() {
  if (ran_) throw std::logic_error("sync: a Select runs only once");
  ran_ = true;

  const auto now = std::chrono::steady_clock::now();
  std::vector<int> waiting;  // cases on a source, in the order they are tried
  std::vector<internal::Source*> locks;
  int timer = -1;
  int fallback = -1;
  for (int i = 0; i < static_cast<int>(cases_.size()); ++i) {
    Case& c = *cases_[i];
    switch (c.kind) {
      case Case::Kind::kSource:
        waiting.push_back(i);
        locks.push_back(c.source);
        break;
      case Case::Kind::kTimer:
        if (c.relative) c.deadline = now + c.timeout;
        // The comparison is strict, so on equal deadlines the timer added first stays.
        if (timer < 0 || c.deadline < cases_[timer]->deadline) timer = i;
        break;
      case Case::Kind::kDefault:
        if (fallback < 0) fallback = i;
        break;
      case Case::Kind::kNever:
        break;
    }
  }
  // One global lock order (by address) keeps selects over shared sources from deadlocking.
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  // Fisher-Yates shuffle: with three cases, index 2 is swapped with one of 0 to 2, then index 1
  // with 0 or 1.
  for (size_t i = waiting.size(); i > 1; --i) std::swap(waiting[i - 1], waiting[NextRandom() % i]);

  int fired = -1;
  internal::Selector sel;
  {
    LockAll lock(locks);
    for (int i : waiting) {
      if (cases_[i]->source->TryLocked(cases_[i]->waiter)) {
        fired = i;
        break;
      }
    }
    if (fired < 0 && timer >= 0 && cases_[timer]->deadline <= now) fired = timer;
    if (fired < 0 && fallback >= 0) fired = fallback;
    if (fired < 0 && waiting.empty() && timer < 0) return -1;
    if (fired < 0) {
      // The locks are still held from the failed tries. Were they released in between, a source
      // could become ready unnoticed and the wake-up would be missed.
      for (int i : waiting) {
        Case& c = *cases_[i];
        c.waiter.sel = &sel;
        c.waiter.index = i;
        c.source->EnqueueLocked(c.waiter);
      }
    }
  }

  if (fired < 0) {
    if (timer < 0) {
      sel.Wait();
    } else if (!sel.WaitUntil(cases_[timer]->deadline) && !sel.TryClaim(timer)) {
      // A peer claimed the select just as the time ran out; let it finish its hand-over.
      sel.Wait();
    }
    fired = sel.fired();
    // Queued waiters live inside their cases and point at `sel` on this stack, so none may stay
    // queued once Run returns.
    LockAll lock(locks);
    for (int i : waiting) cases_[i]->source->DequeueLocked(cases_[i]->waiter);
  }
  cases_[fired]->Fire();
  return fired;
}

}  // namespace zelk::pkg::sync
