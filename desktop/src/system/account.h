#pragma once
// The user's entry in the password database, read with the thread-safe getpwuid_r (commands
// run on several threads at once): the home folder when HOME is unset, and the login name.

#include <optional>
#include <string>

namespace velarion::desktop::system {

struct Account {
  std::string name;
  std::string home;
};

// nullopt when the database has no entry for the user.
std::optional<Account> CurrentAccount();

// `home_variable` (HOME) when set and not empty, else the account's home folder when it has one.
std::optional<std::string> HomeFolder(const std::optional<std::string>& home_variable);

}  // namespace velarion::desktop::system
