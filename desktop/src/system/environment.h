#pragma once
// The application's one reading of its surroundings: environment variables, the home folder
// and its own executable's folder. The shell, the engine's process and the machine view of
// the integration commands (system/system_view.h) all read through it; it is handed in at
// construction so that commands run against a fixture (FixedEnvironment).

#include <map>
#include <optional>
#include <string>

namespace velarion::desktop {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when unset.
  virtual std::optional<std::string> Get(const std::string& name) const = 0;
  // $HOME when set and not empty, else the password entry's home folder; nullopt when neither.
  virtual std::optional<std::string> HomeDir() const = 0;
  // The folder holding the running program; nullopt when it can't be found.
  virtual std::optional<std::string> ExeDir() const = 0;
  // Every variable, for a child's environment.
  virtual std::map<std::string, std::string> All() const = 0;
};

// The value of a variable naming a path, with a leading "~" or "~/" read as env.HomeDir(),
// as a shell would: a value quoted where it is set reaches us unexpanded. Nullopt when
// unset or empty.
std::optional<std::string> PathVariable(const Environment& env, const std::string& name);

// The process's real environment.
class SystemEnvironment : public Environment {
 public:
  std::optional<std::string> Get(const std::string& name) const override;
  std::optional<std::string> HomeDir() const override;
  std::optional<std::string> ExeDir() const override;
  std::map<std::string, std::string> All() const override;
};

// A fixed environment for tests.
class FixedEnvironment : public Environment {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> home;
  std::optional<std::string> exe_dir;

  std::optional<std::string> Get(const std::string& name) const override;
  std::optional<std::string> HomeDir() const override { return home; }
  std::optional<std::string> ExeDir() const override { return exe_dir; }
  std::map<std::string, std::string> All() const override { return vars; }
};

}  // namespace velarion::desktop
