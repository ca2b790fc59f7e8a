/*
 * Looks up the user's password-database entry and, for HomeFolder, falls back on it only when HOME
 * gives nothing. Both strings are copied into the Account, since the entry's pointers lead into a
 * local buffer.
 */
#include "system/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velarion::desktop::system {

std::optional<Account> CurrentAccount() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small: 16384 doubles to 32768 and so on, and at 1 MiB the
    // lookup gives up.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return Account{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
  }
}

std::optional<std::string> HomeFolder(const std::optional<std::string>& home_variable) {
  if (home_variable && !home_variable->empty()) return home_variable;
  auto account = CurrentAccount();
  if (!account || account->home.empty()) return std::nullopt;
  return account->home;
}

}  // namespace velarion::desktop::system
