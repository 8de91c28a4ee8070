#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/guard.h"
#include "base/log.h"

namespace pixtrand::base {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

namespace {
struct TimerCore;
}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;  // for values
  const void* key = nullptr;
  std::any value;
  bool has_value = false;

  // Cancellation. A value-only scope shares its parent's cancellation and
  // has `cancellable` false.
  bool cancellable = false;
  // Value scopes keep this empty source; cancellable ones replace it with a real one on creation.
  std::stop_source source{std::nostopstate};
  // The effective deadline, the earlier of the scope's own and the inherited one.
  std::optional<TimePoint> deadline;
  mutable std::mutex mu;
  Error err;  // guarded by mu; set before source.request_stop()
  // Cancels this scope when the parent ends; destroying it removes the callback from the parent.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;

  // The deadline timer's entry for this scope, guarded by the timer's lock.
  std::weak_ptr<TimerCore> timer;
  // Set only while the queue holds an entry for this scope, so the entry is erased once.
  std::optional<std::pair<TimePoint, uint64_t>> timer_key;

  ~State() { forgetDeadline(); }

  // The state that owns the cancellation of this scope.
  const State* canceller() const {
    // Yields null when no scope up the chain is cancellable; such a context does not end.
    const State* s = this;
    while (s != nullptr && !s->cancellable) s = s->parent.get();
    return s;
  }

  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      // The first reason wins: a cancel after the deadline leaves DeadlineExceeded in place.
      if (err) return;
      err = why;
    }
    // Runs the callbacks on this thread, and a child's callback reads Err() of this scope, which
    // locks mu. That is why the lock is released above and err is already set.
    source.request_stop();
    forgetDeadline();
  }

  // Removes the timer's entry: an ended scope needs no deadline.
  void forgetDeadline();
};

namespace {

// The queue of the deadline timer: scopes by deadline. Shared with the
// scopes that have an entry, which remove it when they end or go.
struct TimerCore {
  std::mutex mu;
  std::condition_variable_any cv;
  // The counter keeps keys distinct when deadlines coincide: {t, 1} and {t, 2} are two entries.
  // The weak pointers let a scope go while it is queued.
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<Context::State>> queue;
  uint64_t next = 0;
};

// One process-wide timer thread ends scopes whose deadline has passed. It is
// owned by a function-local static, started on first use and joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(TimePoint at, const std::shared_ptr<Context::State>& state) {
    {
      std::lock_guard lock(core_->mu);
      if (state->source.stop_requested()) return;  // ended meanwhile
      const std::pair<TimePoint, uint64_t> key{at, ++core_->next};
      core_->queue.emplace(key, state);
      state->timer = core_;
      state->timer_key = key;
    }
    // The loop may be sleeping towards a later deadline and has to look at the queue again.
    core_->cv.notify_one();
  }

  size_t Pending() {
    std::lock_guard lock(core_->mu);
    return core_->queue.size();
  }

  ~DeadlineTimer() {
    thread_.request_stop();
    core_->cv.notify_all();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token st) { loop(st); }) {}

  void loop(std::stop_token st) {
    TimerCore& c = *core_;
    std::unique_lock lock(c.mu);
    while (!st.stop_requested()) {
      if (c.queue.empty()) {
        c.cv.wait(lock, st, [&] { return !c.queue.empty(); });
        continue;
      }
      auto it = c.queue.begin();
      if (Clock::now() < it->first.first) {
        const auto key = it->first;
        // Wakes early when the queue empties or an earlier entry arrives: while waiting for 10 s,
        // a new entry at 5 s sorts before key and the loop starts over.
        c.cv.wait_until(lock, st, key.first, [&] { return c.queue.empty() || c.queue.begin()->first < key; });
        continue;
      }
      auto state = it->second.lock();
      c.queue.erase(it);
      if (state) {
        // The entry is gone already, so forgetDeadline, which cancel calls, must find nothing to
        // erase.
        state->timer_key.reset();
        // cancel runs foreign callbacks and takes this same mutex in forgetDeadline, so it cannot
        // be called with the lock held.
        lock.unlock();
        state->cancel(DeadlineExceeded);
        // Dropped before locking again: if this is the last reference, the destructor calls
        // forgetDeadline, which needs the lock.
        state.reset();
        lock.lock();
      }
    }
  }

  std::shared_ptr<TimerCore> core_ = std::make_shared<TimerCore>();
  std::jthread thread_;  // last: started after the members it uses
};

}  // namespace

void Context::State::forgetDeadline() {
  // Finds nothing for a scope that was not queued, or when the timer has been destroyed at exit.
  auto core = timer.lock();
  if (!core) return;
  std::lock_guard lock(core->mu);
  if (timer_key) {
    core->queue.erase(*timer_key);
    timer_key.reset();
  }
}

namespace {

std::shared_ptr<Context::State> newCancellable(const Context& parent, std::optional<TimePoint> deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state();
  state->cancellable = true;
  state->source = std::stop_source();
  const std::optional<TimePoint> inherited = parent.Deadline();
  // A child cannot outlast its parent: with 5 s inherited and 10 s asked for, 5 s is kept.
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  state->deadline = deadline;
  if (parent.state()) {
    // Weak, since the callback is owned by the state itself and a strong pointer would keep it
    // alive for good. The copy p keeps the parent readable for its Err().
    std::weak_ptr<Context::State> weak = state;
    Context p = parent;
    // If the parent has ended already, the callback runs during this construction and the new
    // scope is returned cancelled.
    state->parent_link =
        std::make_unique<std::stop_callback<std::function<void()>>>(parent.StopToken(), [weak, p] {
          if (auto s = weak.lock()) s->cancel(p.Err() ? p.Err() : Canceled);
        });
  }
  return state;
}

CancelFunc cancelFuncFor(const std::shared_ptr<Context::State>& state) {
  // A stored cancel function does not keep the scope alive; calling it after the scope is gone
  // does nothing.
  std::weak_ptr<Context::State> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->cancel(Canceled);
  };
}

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  const State* c = state_ ? state_->canceller() : nullptr;
  return c != nullptr && c->source.stop_requested();
}

Error Context::Err() const {
  const State* c = state_ ? state_->canceller() : nullptr;
  if (c == nullptr) return Error();
  std::lock_guard lock(c->mu);
  return c->err;
}

std::optional<TimePoint> Context::Deadline() const {
  const State* c = state_ ? state_->canceller() : nullptr;
  return c ? c->deadline : std::nullopt;
}

std::stop_token Context::StopToken() const {
  const State* c = state_ ? state_->canceller() : nullptr;
  return c ? c->source.get_token() : std::stop_token();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local condition variable; the stop token alone ends the wait. For a
  // context that cannot end, this blocks forever.
  cv.wait(lock, StopToken(), [] { return false; });
}

bool Context::WaitUntil(TimePoint t) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, StopToken(), t, [] { return false; });
  return Done();
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

const std::any* Context::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // The nearest scope wins, and keys are compared by address. The pointer returned is valid only
    // while the chain is alive.
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

CancelScope WithCancel(const Context& parent) {
  auto state = newCancellable(parent, std::nullopt);
  return {Context(state), cancelFuncFor(state)};
}

CancelScope WithDeadline(const Context& parent, TimePoint deadline) {
  auto state = newCancellable(parent, deadline);
  // Already stopped when the parent had ended; the parent's reason then stays.
  if (!state->source.stop_requested()) {
    if (Clock::now() >= *state->deadline) {
      state->cancel(DeadlineExceeded);
    } else if (!parent.Deadline() || *parent.Deadline() > deadline) {
      // Queued only if this deadline is earlier than the parent's. With the parent at 5 s and this
      // one at 10 s, the parent's end arrives through parent_link and no entry is needed.
      DeadlineTimer::Instance().Add(*state->deadline, state);
    }
  }
  return {Context(state), cancelFuncFor(state)};
}

CancelScope WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state();
  state->key = key;
  state->value = std::move(value);
  // Tells a stored value from scopes that merely cancel, whose key is null.
  state->has_value = true;
  return Context(state);
}

Context WithoutCancel(const Context& parent) {
  // A cancellable scope that nobody can cancel hides the parent's cancellation.
  auto state = std::make_shared<Context::State>();
  // Values remain visible through the parent, while its deadline is hidden along with its
  // cancellation.
  state->parent = parent.state();
  state->cancellable = true;
  state->source = std::stop_source();
  return Context(state);
}

size_t PendingDeadlines() { return DeadlineTimer::Instance().Pending(); }

DoneCallback::DoneCallback(const Context& ctx, std::function<void()> fn)
    : cb_(ctx.StopToken(), [fn = std::move(fn)] {
        (void)Guard(fn, [](std::string_view what) {
          log::Error("unexpected failure in a scope-end callback", {{"error", what}});
        });
      }) {}

// The scope starts from Background, so it sees none of the parent's values and depends on the
// parent only through link. The deadline is copied and gets its own timer entry. When link is what
// ends the scope, Err() is Canceled, whatever the parent's reason.
CancelScope WithCancelLinked(const Context& parent, std::unique_ptr<DoneCallback>& link) {
  const auto deadline = parent.Deadline();
  CancelScope scope =
      deadline ? WithDeadline(Context::Background(), *deadline) : WithCancel(Context::Background());
  link = std::make_unique<DoneCallback>(parent, scope.cancel);
  return scope;
}

}  // namespace pixtrand::base
