/*
 * Looks commands up in a table, checks their arguments and runs their bodies, either on one worker
 * thread fed by a queue or on a detached thread for each task. The queue, the stopping flag and
 * the count of running tasks are shared under one mutex, which is released before a body or a
 * responder runs. Shutdown lets the queue drain, then waits for the task count to reach zero.
 */
#include "commands/dispatcher.h"

#include <exception>

namespace velarion::desktop {

ArgKey StringArg(std::string name) {
  return ArgKey{std::move(name), [](const Json& v) -> std::optional<std::string> {
                  if (v.is_string()) return std::nullopt;
                  return InvalidType(v, "a string");
                }};
}

// A replaced row keeps its position, while a new one may move the whole vector. Pointers from Find
// do not survive that and nothing here locks, so fill the table before a dispatcher starts using
// it.
void CommandTable::Add(CommandRow row) {
  for (auto& existing : rows_) {
    if (existing.name == row.name) {
      existing = std::move(row);
      return;
    }
  }
  rows_.push_back(std::move(row));
}

const CommandRow* CommandTable::Find(const std::string& name) const {
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::Names() const {
  std::vector<std::string> names;
  for (const auto& row : rows_) names.push_back(row.name);
  return names;
}

// Reports the first failing key only. Keys the row does not list are ignored, and a row with no
// keys accepts any payload, even raw bytes.
std::optional<std::string> CheckInvocation(const CommandTable& table, const Invocation& call) {
  const CommandRow* row = table.Find(call.name);
  if (!row) return "Command " + call.name + " not found";
  for (const auto& key : row->keys) {
    auto invalid = [&](const std::string& reason) {
      return "invalid args `" + key.name + "` for command `" + call.name + "`: " + reason;
    };
    if (call.bytes_payload || !call.args.is_object()) {
      return invalid("command " + call.name + " expected a value for key " + key.name +
                     " but the IPC call used a bytes payload");
    }
    auto it = call.args.find(key.name);
    if (it == call.args.end()) return invalid("command " + call.name + " missing required key " + key.name);
    if (key.check) {
      if (auto mismatch = key.check(*it)) return invalid(*mismatch);
    }
  }
  return std::nullopt;
}

// The worker starts inside this initialiser and uses the mutex, queue and flags at once, so
// `worker_` must stay the last member declared. The table is held by reference and must outlive
// the dispatcher.
Dispatcher::Dispatcher(const CommandTable& table) : table_(table), worker_([this] { Work(); }) {}

Dispatcher::~Dispatcher() { Finish(); }

Result<Json> Dispatcher::RunBody(const CommandRow& row, const Json& args) {
  // A body that throws is a fault of ours; the call still gets its one answer, and a
  // shared record it held is marked poisoned by its guard.
  try {
    return row.body(args);
  } catch (const std::exception& e) {
    return Fail("command " + row.name + " failed: " + e.what());
  } catch (...) {
    return Fail("command " + row.name + " failed");
  }
}

// The check runs here, on the worker, and not at arrival, so a rejection is answered in its turn
// behind earlier calls.
void Dispatcher::RunQueued(const Invocation& call, const Responder& respond) {
  if (auto rejected = CheckInvocation(table_, call)) {
    respond(Fail(*rejected));
    return;
  }
  respond(RunBody(*table_.Find(call.name), call.args));
}

void Dispatcher::Invoke(Invocation call, Responder respond) {
  const CommandRow* row = table_.Find(call.name);
  std::unique_lock lock(mu_);
  // The lock is dropped before responding, so a responder may call Invoke again without
  // deadlocking on `mu_`.
  if (stopping_) {
    lock.unlock();
    respond(Fail("the application is shutting down"));
    return;
  }
  // An unknown command has no row and falls through to the queue, where its "not found" answer
  // keeps arrival order. A rejected task is answered at once on the caller's thread.
  if (row && row->mode == RunMode::kTask) {
    if (auto rejected = CheckInvocation(table_, call)) {
      lock.unlock();
      respond(Fail(*rejected));
      return;
    }
    // Counted before the lock is released, so Finish cannot see zero while this thread is still
    // starting.
    ++tasks_running_;
    lock.unlock();
    std::thread([this, row, call = std::move(call), respond = std::move(respond)] {
      respond(RunBody(*row, call.args));
      // Notifying under the lock keeps Finish from returning, and the dispatcher from being
      // destroyed, until this thread is done with the condition variable.
      std::lock_guard done(mu_);
      --tasks_running_;
      tasks_cv_.notify_all();
    }).detach();
    return;
  }
  queue_.push_back([this, call = std::move(call), respond = std::move(respond)] { RunQueued(call, respond); });
  cv_.notify_one();
}

void Dispatcher::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      // Reached with an empty queue only when stopping, so jobs queued before the stop still run.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void Dispatcher::Finish(std::function<void()> last) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Queued under the same lock that sets `stopping_`, so no later call can slip in behind
    // `last`.
    if (last) queue_.push_back(std::move(last));
    stopping_ = true;
    cv_.notify_one();
  }
  // A body may call this on the worker itself, and a thread cannot join itself.
  if (worker_.joinable() && !OnWorker()) worker_.join();
  std::unique_lock lock(mu_);
  tasks_cv_.wait(lock, [&] { return tasks_running_ == 0; });
}

}  // namespace velarion::desktop
