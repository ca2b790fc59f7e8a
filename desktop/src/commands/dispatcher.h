#pragma once
// The command channel between a page (or the headless JSON-lines channel) and the shell.
// Commands are rows of a table, {name, keys, body}; any module adds its own rows. Bodies run
// one at a time, in arrival order, on one long-lived worker thread (never the event loop,
// which must not freeze); rows marked as tasks run apart on their own thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "system/result.h"

namespace velarion::desktop {

// One argument key of a command and how its value reads.
struct ArgKey {
  std::string name;
  // nullopt when the value reads; otherwise the reader's description of the mismatch.
  std::function<std::optional<std::string>(const Json&)> check;
};

ArgKey StringArg(std::string name);

// A body gets the arguments object whose keys were checked.
using CommandBody = std::function<Result<Json>(const Json& args)>;

enum class RunMode {
  kQueued,  // on the worker, in arrival order
  kTask,    // on a thread of its own, answering when it ends
};

struct CommandRow {
  std::string name;
  std::vector<ArgKey> keys;
  CommandBody body;
  RunMode mode = RunMode::kQueued;
};

class CommandTable {
 public:
  // A later row with the same name replaces the earlier one.
  void Add(CommandRow row);
  const CommandRow* Find(const std::string& name) const;
  std::vector<std::string> Names() const;

 private:
  std::vector<CommandRow> rows_;
};

// A call as it arrives.
struct Invocation {
  std::string name;
  Json args = Json::object();
  // The caller sent raw bytes instead of a JSON object.
  bool bytes_payload = false;
};

using Responder = std::function<void(Result<Json>)>;

// The checks of the shell's call handling, in key order: "Command X not found" and the
// "invalid args" texts. nullopt when the call may run.
std::optional<std::string> CheckInvocation(const CommandTable& table, const Invocation& call);

class Dispatcher {
 public:
  explicit Dispatcher(const CommandTable& table);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Answers exactly once through `respond`, from the worker or a task thread.
  void Invoke(Invocation call, Responder respond);

  // Runs `last` on the worker after every body already queued, stops the worker and waits
  // for running tasks. Calls after this are refused.
  void Finish(std::function<void()> last = nullptr);

  // True while called from the worker thread.
  bool OnWorker() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void Work();
  void RunQueued(const Invocation& call, const Responder& respond);
  static Result<Json> RunBody(const CommandRow& row, const Json& args);

  const CommandTable& table_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int tasks_running_ = 0;
  std::condition_variable tasks_cv_;
  std::thread worker_;
};

}  // namespace velarion::desktop
