#pragma once
// The one object through which the engine reaches the active DAW and runs tools. Every
// tool call of the system passes through CallTool.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "adapters/daw_adapter.h"
#include "common/context.h"
#include "common/json.h"
#include "session/commander.h"
#include "state/store.h"
#include "tools/registry.h"

namespace velarion::session {

// The context key whose text value names the execution mode ("batch" for lesson recipes).
inline constexpr const char* kExecutionModeKey = "velarion.execution_mode";
// The context key of the interface's app mode.
inline constexpr const char* kAppModeKey = "velarion.app_mode";

class AdapterSwapper;
class SessionInfoProvider;
class BetaLessonsSwitch;
class ReportSource;

// The DAW the engine drives when it is told none.
inline constexpr const char* kDefaultDAWName = "Ableton Live";

// Runs one tool by name. Failures come back inside the result map ("status": "error").
// The optional features are asked for by name, so no layer above needs a cast to find them.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  virtual Result<Json> CallTool(const ContextPtr& ctx, const std::string& name, const Json& args) = 0;
  // Whether a call of `name` would end without waiting on anything outside the engine, so
  // the thread that received it may run it.
  virtual bool AnswersAtOnce(const std::string&) const { return false; }
  // The display name of the DAW the tools reach. The executor is its one keeper: a DAW
  // switch changes it here, and the chat, the server and the saved sessions read it.
  virtual std::string ActiveDAW() const { return kDefaultDAWName; }

  // Null when the executor cannot switch DAWs, read state directly, take the beta switch,
  // or tell an issue report what it knows.
  virtual AdapterSwapper* DAWSwitcher() { return nullptr; }
  virtual SessionInfoProvider* DirectInfo() { return nullptr; }
  virtual BetaLessonsSwitch* BetaSwitch() { return nullptr; }
  virtual ReportSource* ReportView() { return nullptr; }
};

// Replaces the active adapter at run time.
class AdapterSwapper {
 public:
  virtual ~AdapterSwapper() = default;
  virtual std::shared_ptr<adapters::DAWAdapter> RawAdapter() const = 0;
  virtual void SwapAdapter(std::shared_ptr<adapters::DAWAdapter> adapter, const std::string& daw_name) = 0;
  // Disconnects the active DAW (up to 3 s), connects `adapter` (up to 5 s), makes it the
  // active one whether or not it connected, and hands it `broadcast` when it pushes
  // messages of its own. True when the new DAW connected.
  virtual bool SwitchDAW(std::shared_ptr<adapters::DAWAdapter> adapter, const std::string& daw_name,
                         adapters::BroadcastFunc broadcast) = 0;
};

// Song and transport state read straight from the adapter, without reconnecting or logging.
class SessionInfoProvider {
 public:
  virtual ~SessionInfoProvider() = default;
  virtual Result<Json> GetSessionInfoDirect(const ContextPtr& ctx) = 0;
};

class BetaLessonsSwitch {
 public:
  virtual ~BetaLessonsSwitch() = default;
  virtual void SetBetaLessons(bool on) = 0;
  virtual bool BetaLessons() const = 0;
};

// What an issue report reads of the session: the tool-call log, the DAW and its
// capabilities, and the active lesson.
class ReportSource {
 public:
  virtual ~ReportSource() = default;
  virtual state::Store* Store() const = 0;
  virtual adapters::DAWCapabilities GetCapabilities() const = 0;
  virtual std::string ActiveDAW() const = 0;
  virtual std::pair<std::string, int64_t> GetActiveLesson() const = 0;
};

class Session : public ToolExecutor,
                public AdapterSwapper,
                public SessionInfoProvider,
                public BetaLessonsSwitch,
                public ReportSource,
                public tools::Session {
 public:
  // `registry` defaults to the process registry.
  Session(std::shared_ptr<adapters::DAWAdapter> adapter, state::Store* store, std::string daw_name,
          const tools::Registry* registry = nullptr);

  Result<Json> CallTool(const ContextPtr& ctx, const std::string& name, const Json& args) override;
  // A local tool, and no reconnection to try first.
  bool AnswersAtOnce(const std::string& name) const override;
  AdapterSwapper* DAWSwitcher() override { return this; }
  SessionInfoProvider* DirectInfo() override { return this; }
  BetaLessonsSwitch* BetaSwitch() override { return this; }
  ReportSource* ReportView() override { return this; }
  bool SwitchDAW(std::shared_ptr<adapters::DAWAdapter> adapter, const std::string& daw_name,
                 adapters::BroadcastFunc broadcast) override;
  // Hands the active DAW `broadcast` (null to stop) when it pushes messages of its own.
  void SetBroadcast(adapters::BroadcastFunc broadcast);

  std::string ActiveDAW() const override;
  std::shared_ptr<tools::DAWCommander> Commands() const override;
  state::StateAccessor* StateSetter() const override { return store_; }
  std::shared_ptr<Commander> CurrentCommander() const;
  const tools::Registry& registry() const { return *registry_; }
  state::Store* Store() const override { return store_; }
  adapters::DAWCapabilities GetCapabilities() const override;
  std::shared_ptr<adapters::DAWAdapter> RawAdapter() const override;
  void SwapAdapter(std::shared_ptr<adapters::DAWAdapter> adapter, const std::string& daw_name) override;
  Result<Json> GetSessionInfoDirect(const ContextPtr& ctx) override;
  void SetBetaLessons(bool on) override;
  bool BetaLessons() const override;
  void SetActiveLesson(const std::string& lesson_id, int64_t step);
  std::pair<std::string, int64_t> GetActiveLesson() const override;

 private:
  // The adapter, its name and its command surface are replaced together, so a reader never
  // sees a new adapter under the old name or the old surface.
  struct Active {
    std::shared_ptr<adapters::DAWAdapter> adapter;
    std::string daw_name;
    std::shared_ptr<Commander> commander;
  };
  std::shared_ptr<const Active> active() const;
  Status EnsureConnected(const ContextPtr& ctx, adapters::DAWAdapter& adapter);

  state::Store* store_;
  const tools::Registry* registry_;
  mutable std::mutex active_mu_;
  std::shared_ptr<const Active> active_;
  mutable std::shared_mutex flags_mu_;
  bool beta_lessons_ = false;
  mutable std::shared_mutex lesson_mu_;
  std::string active_lesson_id_;
  int64_t active_lesson_step_ = 0;
};

}  // namespace velarion::session
