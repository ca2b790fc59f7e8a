#include "common/context.h"

#include <thread>
#include <unordered_map>

namespace velarion {

// One thread for every context deadline in the process: it sleeps until the earliest
// deadline and cancels the contexts that have reached theirs.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives statics
    return *timer;
  }

  // Answers the entry's id for Remove.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    // Waking the timer thread costs a context switch per call; it is needed only when the
    // new deadline comes before the time the thread wakes at anyway. That time is kept
    // when the entries it was set for leave early, so the calls that each add one deadline
    // and remove it again do not wake the thread one by one.
    bool sooner = when < wakes_at_;
    uint64_t id = next_id_++;
    by_id_.emplace(id, queue_.emplace(when, Entry{id, std::move(ctx)}));
    if (sooner) cv_.notify_one();
    return id;
  }

  // A context that ends before its deadline leaves the queue at once: the entry's weak
  // pointer would otherwise keep the context's memory (allocated with its control block)
  // until the deadline. Removing an entry that already left is a no-op.
  void Remove(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    queue_.erase(it->second);
    by_id_.erase(it);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = Clock::now();
      if (queue_.empty()) {
        // Until the wake-up already planned, then until a deadline is added.
        if (now < wakes_at_) {
          cv_.wait_until(lock, wakes_at_);
        } else {
          wakes_at_ = Clock::time_point::max();
          cv_.wait(lock);
        }
        continue;
      }
      auto when = queue_.begin()->first;
      if (now < when) {
        if (now >= wakes_at_ || when < wakes_at_) wakes_at_ = when;
        cv_.wait_until(lock, wakes_at_);
        continue;
      }
      auto ctx = queue_.begin()->second.ctx.lock();
      by_id_.erase(queue_.begin()->second.id);
      queue_.erase(queue_.begin());
      if (ctx) {
        lock.unlock();
        ctx->Cancel(Error::Kind::kDeadline);
        // This may be the last reference, and the destructor takes the queue's lock.
        ctx.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context> ctx;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;
  Queue queue_;
  std::unordered_map<uint64_t, Queue::iterator> by_id_;
  uint64_t next_id_ = 1;
  // When the thread next wakes by itself; the far future while it waits for an entry.
  Clock::time_point wakes_at_ = Clock::time_point::max();
};

Context::Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  DeadlineTimer::Instance().Remove(timer_id_.load());
  if (parent_ && parent_callback_ != 0) parent_->RemoveOnDone(parent_callback_);
}

size_t Context::PendingDeadlines() { return DeadlineTimer::Instance().Size(); }

ContextPtr Context::Background() {
  static ContextPtr root = std::make_shared<Context>(PrivateTag{}, nullptr, std::nullopt);
  return root;
}

void Context::Attach() {
  if (!parent_) return;
  std::weak_ptr<Context> self = weak_from_this();
  // The parent's completion cancels this context with the parent's reason.
  parent_callback_ = parent_->OnDone([self, parent = parent_.get()] {
    if (auto ctx = self.lock()) {
      auto err = parent->Err();
      ctx->Cancel(err ? err->kind() : Error::Kind::kCanceled);
    }
  });
  if (deadline_ && !Done()) timer_id_ = DeadlineTimer::Instance().Add(*deadline_, self);
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(PrivateTag{}, parent, parent->deadline_);
  ctx->Attach();
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(Error::Kind::kCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  if (parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  auto ctx = std::make_shared<Context>(PrivateTag{}, parent, deadline);
  ctx->Attach();
  if (Clock::now() >= deadline) ctx->Cancel(Error::Kind::kDeadline);
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(Error::Kind::kCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::WithValue(const ContextPtr& parent, std::string key, std::any value) {
  auto ctx = std::make_shared<Context>(PrivateTag{}, parent, parent->deadline_);
  ctx->key_ = std::move(key);
  ctx->value_ = std::move(value);
  ctx->has_value_ = true;
  ctx->Attach();
  return ctx;
}

void Context::Cancel(Error::Kind kind) {
  std::lock_guard running(running_mu_);
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = kind;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  DeadlineTimer::Instance().Remove(timer_id_.load());
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_.has_value();
}

Error Context::DeadlineExceeded() { return Error("context deadline exceeded", Error::Kind::kDeadline); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  if (!done_) return std::nullopt;
  if (*done_ == Error::Kind::kDeadline) return DeadlineExceeded();
  return Error("context canceled", Error::Kind::kCanceled);
}

std::optional<Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_.has_value(); });
}

const std::any* Context::Value(const std::string& key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->has_value_ && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = next_callback_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  if (id == 0) return;
  {
    std::lock_guard lock(mu_);
    if (callbacks_.erase(id) > 0 || !done_) return;
  }
  // Cancelled: the callback may be running right now on the cancelling thread.
  std::lock_guard running(running_mu_);
}

}  // namespace velarion
