// Settings and sign-in through the headless channel, with HOME in a fresh folder and no
// session bus (the sealing key lives in ~/.velarion/.seal-key).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "app_harness.h"

namespace velarion::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Compared as text with a whole get_config reply, so the order of its keys and its lack of spaces
// count as much as the values. The tests also parse it as the starting point for set_config, which
// refuses a record without first_run_complete.
const char* kDefaultConfig =
    R"({"anthropic_api_key":null,"ableton_path":null,"first_run_complete":false,"selected_daw":null,)"
    R"("project_path":null,"go_binary_path":null,"app_mode":null})";

TEST(Settings, DefaultRecordCreatesNothingThenSavesPrivatelyWithSealedKey) {
  AppHarness app;
  auto got = app.Call("get_config");
  ASSERT_TRUE(got.ok()) << got.err();
  EXPECT_EQ(got.value().dump(), kDefaultConfig);
  // Reading the settings must leave the disk alone; this has to be checked before the saves below,
  // which create the folder.
  EXPECT_FALSE(fs::exists(app.velarion_dir()));

  OJson config = OJson::parse(kDefaultConfig);
  config["selected_daw"] = "reaper";
  config["first_run_complete"] = true;
  config["project_path"] = "C:\\Music\\x";
  config["anthropic_api_key"] = "sk-from-page";  // the page can't change the key this way
  ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
  ASSERT_TRUE(app.Call("set_api_key", {{"key", "sk-test-1234"}}).ok());

  std::string path = app.velarion_dir() + "/config.json";
  std::string text = ReadFile(path);
  // Searches for the start of each key rather than the whole of it, so a partly written key would
  // be caught too.
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
  EXPECT_EQ(text.find("sk-from-page"), std::string::npos);
  EXPECT_NE(text.find("\"anthropic_api_key\": \"sealed:v1:"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // The 24 characters are the brace, the newline, two spaces, the 17-letter name in its two
  // quotes, and the colon. Together with the check above, this pins a two-space indent and a file
  // without a final newline.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"anthropic_api_key\":");
  // The value is C:\Music\x with single backslashes. JSON doubles each one in the file, and the
  // C++ literal doubles them again.
  EXPECT_NE(text.find("\n  \"project_path\": \"C:\\\\Music\\\\x\",\n"), std::string::npos) << text;
  std::vector<std::string> keys;
  // Comparing the order below works because OJson keeps keys as the file has them; the expected
  // list is not alphabetical.
  OJson written = OJson::parse(text);
  for (auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"anthropic_api_key", "ableton_path", "first_run_complete", "selected_daw",
                                            "project_path", "go_binary_path", "app_mode"}));
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(app.velarion_dir()), 0700u);
  EXPECT_EQ(FileMode(app.velarion_dir() + "/.seal-key"), 0600u);

  got = app.Call("get_config");
  // The page gets null even though a key is now stored; get_api_key below is how it learns that
  // one exists, and it shows an ellipsis (U+2026) and the last four characters.
  EXPECT_TRUE(got.value()["anthropic_api_key"].is_null());
  EXPECT_EQ(got.value()["selected_daw"], "reaper");
  EXPECT_EQ(app.Call("get_api_key").value(), "\u20261234");

  // A later set_config keeps the stored key whatever the page sends for it.
  config["anthropic_api_key"] = nullptr;
  ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
  EXPECT_EQ(app.Call("get_api_key").value(), "\u20261234");
}

// Covers a config.json whose key is in the clear: it must be readable as it is, and the next save
// of any setting must seal it without losing it.
TEST(Settings, PlainKeyLoadsAndIsSealedAtNextSave) {
  AppHarness app;
  fs::create_directories(app.velarion_dir());
  WriteFile(app.velarion_dir() + "/config.json",
            R"({"first_run_complete": true, "anthropic_api_key": "sk-plain-9876"})");
  EXPECT_EQ(app.Call("get_api_key").value(), "\u20269876");
  // An empty key clears the stored one, and get_api_key then answers an empty string with no
  // ellipsis.
  ASSERT_TRUE(app.Call("set_api_key", {{"key", ""}}).ok());
  EXPECT_EQ(app.Call("get_api_key").value(), "");
  // Puts the plain key back behind the running app's back. The app last saw an empty key, so the
  // final check passes only if set_config takes the key from the file and not from memory or from
  // the null the page sends.
  WriteFile(app.velarion_dir() + "/config.json",
            R"({"first_run_complete": true, "anthropic_api_key": "sk-plain-9876"})");
  OJson config = OJson::parse(kDefaultConfig);
  ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
  std::string text = ReadFile(app.velarion_dir() + "/config.json");
  EXPECT_EQ(text.find("sk-plain"), std::string::npos) << text;
  EXPECT_EQ(app.Call("get_api_key").value(), "\u20269876");
}

TEST(Settings, ShellTextsForUnknownCommandsAndBadArguments) {
  AppHarness app;
  fs::create_directories(app.home() + "/folder");
  WriteFile(app.home() + "/group-writable", "#!/bin/sh\n", 0775);
  struct Case {
    std::string cmd;
    OJson args;
    std::string err;  // exact, or a prefix ending in "…"
  };
  // The texts are compared whole, so wording is part of the contract with the page. Command names
  // are case-sensitive, the first missing argument is the one reported (token before user), and an
  // explicit null counts as a wrong type, not as a missing argument.
  std::vector<Case> cases = {
      {"Get_Config", OJson::object(), "Command Get_Config not found"},
      {"save_auth", OJson::object(),
       "invalid args `token` for command `save_auth`: command save_auth missing required key token"},
      {"save_auth",
       {{"token", "t"}},
       "invalid args `user` for command `save_auth`: command save_auth missing required key user"},
      {"set_go_binary_path",
       {{"path", 5}},
       "invalid args `path` for command `set_go_binary_path`: invalid type: integer `5`, expected a string"},
      {"set_go_binary_path",
       {{"path", nullptr}},
       "invalid args `path` for command `set_go_binary_path`: invalid type: null, expected a string"},
      {"set_go_binary_path", {{"path", app.home() + "/folder"}}, "Go binary not found at " + app.home() + "/folder"},
      {"set_go_binary_path",
       {{"path", app.home() + "/group-writable"}},
       "Go binary not found at " + app.home() + "/group-writable"},
      {"set_go_binary_path", {{"path", app.home() + "/missing"}}, "Go binary not found at " + app.home() + "/missing"},
      {"set_go_binary_path",
       {{"path", "bin/velarion-go"}},
       "Go binary path must be absolute (it would depend on the folder the app was started from): bin/velarion-go"},
      {"set_config",
       {{"config", {{"selected_daw", "reaper"}}}},
       "invalid args `config` for command `set_config`: missing field `first_run_complete`"},
      {"set_config",
       {{"config", {{"first_run_complete", true}, {"selected_daw", 3}}}},
       "invalid args `config` for command `set_config`: invalid type: integer `3`, expected a string"},
      {"set_api_key", OJson::array({"k"}),
       "invalid args `key` for command `set_api_key`: command set_api_key expected a value for key key but the IPC "
       "call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto got = app.Call(c.cmd, c.args);
    EXPECT_EQ(got.err(), c.err) << c.cmd << " " << c.args.dump();
  }
  // Must stay ahead of the first successful call below, which writes the file; here it proves that
  // none of the refused calls saved anything.
  EXPECT_FALSE(fs::exists(app.velarion_dir() + "/config.json"));

  // set_config can't point the engine path at what set_go_binary_path refuses: it answers
  // with the same text and saves nothing of the call, so page and file agree.
  ASSERT_TRUE(app.Call("set_go_binary_path", {{"path", "/bin/true"}}).ok());
  WriteFile(app.home() + "/world-writable", "#!/bin/sh\n", 0777);
  // Sets the bits outright, so the file is world-writable whatever the process umask is.
  fs::permissions(app.home() + "/world-writable", fs::perms::all);
  OJson config = OJson::parse(kDefaultConfig);
  // A valid change sent along with each bad path. If it showed up in get_config later, the call
  // would have been saved in part.
  config["selected_daw"] = "reaper";
  for (const std::string& bad : {app.home() + "/world-writable", app.home() + "/group-writable", app.home() + "/folder",
                                 app.home() + "/missing"}) {
    config["go_binary_path"] = bad;
    std::string before = ReadFile(app.velarion_dir() + "/config.json");
    // Asks both commands about the same path, so that their checks can't drift apart; the next
    // line then pins the text itself.
    EXPECT_EQ(app.Call("set_config", {{"config", config}}).err(),
              app.Call("set_go_binary_path", {{"path", bad}}).err());
    EXPECT_EQ(app.Call("set_config", {{"config", config}}).err(), "Go binary not found at " + bad);
    EXPECT_EQ(app.Call("get_config").value()["go_binary_path"], "/bin/true") << bad;
    EXPECT_TRUE(app.Call("get_config").value()["selected_daw"].is_null()) << bad;
    EXPECT_EQ(ReadFile(app.velarion_dir() + "/config.json"), before) << bad;
  }
  // A stored path that has since become unusable, sent back unchanged, doesn't block the rest.
  WriteFile(app.home() + "/usable", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(app.Call("set_go_binary_path", {{"path", app.home() + "/usable"}}).ok());
  // Goes from 0755 to 0775, the mode refused above. The path was stored while the file was still
  // acceptable, which is the only way to get it into the settings.
  fs::permissions(app.home() + "/usable", fs::perms::group_write, fs::perm_options::add);
  config["go_binary_path"] = app.home() + "/usable";
  ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
  EXPECT_EQ(app.Call("get_config").value()["selected_daw"], "reaper");
  config["selected_daw"] = nullptr;
  // A path that differs from the stored one is accepted through set_config when it passes the
  // check, and null, further down, clears it.
  config["go_binary_path"] = "/bin/false";
  ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
  EXPECT_EQ(app.Call("get_config").value()["go_binary_path"], "/bin/false");
  config["go_binary_path"] = nullptr;
  ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
  EXPECT_TRUE(app.Call("get_config").value()["go_binary_path"].is_null());
}

// An engine file of the user's own once passed when it sat in, or was reached through a link
// in, a folder where another user could swap it; the next start_server ran their program.
TEST(Settings, EnginePathThroughAFolderOthersMayChangeIsRefused) {
  AppHarness app;
  const std::string h = app.home();
  // Sets the mode in a second step because create_directories applies the umask, which would
  // normally strip the write bits for others.
  auto folder = [](const std::string& path, fs::perms mode) {
    fs::create_directories(path);
    fs::permissions(path, mode);
  };
  const fs::perms open_to_all = fs::perms::all;
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  folder(h + "/shared", open_to_all);
  folder(h + "/shared/sub", fs::perms::owner_all);
  folder(h + "/drop", sticky);
  folder(h + "/own", fs::perms::owner_all);
  // Each file is 0755 and belongs to the user running the test, so a refusal below can come only
  // from a folder on the way to it.
  for (const std::string& file :
       {h + "/shared/velarion-go", h + "/shared/sub/velarion-go", h + "/drop/velarion-go", h + "/own/velarion-go"}) {
    WriteFile(file, "#!/bin/sh\n", 0755);
  }
  // The four links separate where a link sits from where it points: a good target behind a link in
  // an open folder, a link in a private folder to a bad target, the same with a relative target
  // (resolved from the link's own folder, /own), and a link in a sticky folder.
  fs::create_symlink(h + "/own/velarion-go", h + "/shared/link");
  fs::create_symlink(h + "/shared/velarion-go", h + "/own/link-into-shared");
  fs::create_symlink("../shared/sub/velarion-go", h + "/own/relative-link");
  fs::create_symlink(h + "/own/velarion-go", h + "/drop/own-link");
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {h + "/own/velarion-go", true},
      {h + "/drop/velarion-go", true},  // the sticky bit keeps others from swapping it
      {h + "/drop/own-link", true},
      {h + "/shared/velarion-go", false},
      {h + "/shared/sub/velarion-go", false},  // the folder on the way may be swapped
      {h + "/shared/link", false},
      {h + "/own/link-into-shared", false},
      {h + "/own/relative-link", false},
      {h + "/own/../shared/velarion-go", false},
  };
  OJson config = OJson::parse(kDefaultConfig);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    config["go_binary_path"] = c.path;
    // set_config has to go first. A path equal to the stored one passes without blocking the save,
    // as the previous test shows, so after a successful set_go_binary_path this call would prove
    // nothing.
    auto set = app.Call("set_config", {{"config", config}});
    auto direct = app.Call("set_go_binary_path", {{"path", c.path}});
    if (c.accepted) {
      EXPECT_TRUE(set.ok()) << set.err();
      EXPECT_TRUE(direct.ok()) << direct.err();
      EXPECT_EQ(app.Call("get_config").value()["go_binary_path"], c.path);
    } else {
      EXPECT_EQ(set.err(), "Go binary not found at " + c.path);
      EXPECT_EQ(direct.err(), "Go binary not found at " + c.path);
      // The stored path is still the last accepted one: the three accepted cases come first, so
      // from the fourth case on it stays at /drop/own-link.
      EXPECT_NE(app.Call("get_config").value()["go_binary_path"], c.path);
    }
  }
}

TEST(Settings, BrokenFilesReportLineAndColumnAndAreNotReplaced) {
  AppHarness app;
  fs::create_directories(app.velarion_dir());
  std::string path = app.velarion_dir() + "/config.json";
  struct Case {
    std::string text;
    std::string err;
  };
  std::vector<Case> cases = {
      {"{\n  \"first_run_complete\": true,\n  \"first_run_complete\": false\n}",
       "duplicate field `first_run_complete` at line 3 column 22"},
      {"\xEF\xBB\xBF{\"first_run_complete\": true}", "expected value at line 1 column 1"},
      {"{\"first_run_complete\": true}x", "trailing characters at line 1 column 29"},
      {"{\"first_run_complete\": null}", "invalid type: null, expected a boolean at line 1 column 27"},
      {"{\"selected_daw\": \"x\"}", "missing field `first_run_complete` at line 1 column 21"},
      {"{\"first_run_complete\": true, \"selected_daw\": 7}",
       "invalid type: integer `7`, expected a string at line 1 column 46"},
      {"{\"first_run_complete\": tru", "EOF while parsing a value at line 1 column 26"},
      {"{\"first_run_complete\": true, \"app_mode\": \"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    EXPECT_EQ(app.Call("get_config").err(), c.err) << c.text;
    // A save loads the file first and fails with the same text. If it started from defaults
    // instead, it would overwrite settings the user could still repair by hand.
    EXPECT_EQ(app.Call("set_api_key", {{"key", "k"}}).err(), c.err);
    EXPECT_EQ(ReadFile(path), c.text);
  }
  // Accepted forms: trailing white space, unknown keys (dropped at the next save), nulls.
  WriteFile(path, "{\"first_run_complete\": true, \"extra\": 1, \"selected_daw\": null}\n\t ");
  ASSERT_TRUE(app.Call("get_config").ok());
  ASSERT_TRUE(app.Call("set_api_key", {{"key", "k"}}).ok());
  EXPECT_EQ(ReadFile(path).find("extra"), std::string::npos);
}

TEST(Settings, SignInIsSealedAndSortedAndClears) {
  AppHarness app;
  // The user record travels as a string of JSON text. It is parsed before it is stored, so the
  // file holds an object with its keys sorted: b, a becomes a, b.
  auto saved = app.Call("save_auth", {{"token", "t1"}, {"user", R"({"b":1,"a":2})"}});
  ASSERT_TRUE(saved.ok()) << saved.err();
  std::string path = app.velarion_dir() + "/auth.json";
  std::string text = ReadFile(path);
  EXPECT_EQ(FileMode(path), 0600u);
  auto stored = OJson::parse(text);
  // rfind with position 0 can match only at the start, so a result of 0 means the token begins
  // with the seal prefix.
  EXPECT_EQ(stored["token"].get<std::string>().rfind("sealed:v1:", 0), 0u) << text;
  EXPECT_NE(text.find("\"user\": {\n    \"a\": 2,\n    \"b\": 1\n  }"), std::string::npos) << text;
  auto loaded = app.Call("load_auth");
  ASSERT_TRUE(loaded.ok()) << loaded.err();
  EXPECT_EQ(loaded.value()["token"], "t1");
  EXPECT_EQ(loaded.value()["user"]["a"], 2);

  // User text that isn't JSON doesn't fail the sign-in; the token is saved and the user reads back
  // as null.
  ASSERT_TRUE(app.Call("save_auth", {{"token", "t2"}, {"user", "not json"}}).ok());
  EXPECT_TRUE(app.Call("load_auth").value()["user"].is_null());

  WriteFile(path, R"({"token": "plain-token", "user": null})");
  EXPECT_EQ(app.Call("load_auth").value()["token"], "plain-token");
  // Valid JSON that isn't an object comes back unchanged, while text after the first value is an
  // error: in the next case the second brace stands at column 16.
  WriteFile(path, R"([1, 2])");
  EXPECT_EQ(app.Call("load_auth").value(), OJson::parse("[1,2]"));
  WriteFile(path, R"({"token": "x"} {})");
  EXPECT_EQ(app.Call("load_auth").err(), "Failed to parse auth: trailing characters at line 1 column 16");

  EXPECT_TRUE(app.Call("clear_auth").value().is_null());
  // Clearing twice gives the same null answer, so a sign-out with nothing saved is not an error.
  EXPECT_TRUE(app.Call("clear_auth").value().is_null());
  EXPECT_EQ(app.Call("load_auth").err(), "No saved auth");
}

TEST(Settings, SealedValuesNeedTheirKey) {
  AppHarness app;
  ASSERT_TRUE(app.Call("save_auth", {{"token", "t1"}, {"user", "{}"}}).ok());
  // Another user's key (or a lost one) can't open the token; nothing is guessed.
  WriteFile(app.velarion_dir() + "/.seal-key", std::string(32, 'k'), 0600);
  EXPECT_EQ(app.Call("load_auth").err().rfind("Failed to read auth: cannot unseal", 0), 0u);
  // A damaged key file is not replaced, so nothing is saved in the clear either: the refused
  // save leaves the stored file exactly as it was (a search for the new token in it would
  // also match the earlier sealed token's base64 text now and then).
  const std::string auth_path = app.velarion_dir() + "/auth.json";
  const std::string before = ReadFile(auth_path);
  // If the file had been empty, the comparison at the end could pass without proving that a sealed
  // token survived.
  ASSERT_FALSE(before.empty());
  WriteFile(app.velarion_dir() + "/.seal-key", "short", 0600);
  EXPECT_EQ(app.Call("save_auth", {{"token", "t9"}, {"user", "{}"}}).err().rfind("Failed to save auth: cannot seal", 0),
            0u);
  EXPECT_EQ(ReadFile(auth_path), before);
}

TEST(Headless, BadLinesAndEndOfInput) {
  AppHarness app;
  struct Case {
    std::string line;
    std::string err;
  };
  // In the first case the n could begin null, so the error falls on the o at column 2. An empty
  // line is answered as well, not skipped.
  std::vector<Case> cases = {
      {"not json", "invalid request: expected ident at line 1 column 2"},
      {"[1]", "invalid request: invalid type: sequence, expected struct Request"},
      {R"({"cmd":"get_config"})", "invalid request: missing field `id`"},
      {R"({"id":4})", "invalid request: missing field `cmd`"},
      {R"({"id":4,"cmd":5})", "invalid request: invalid type: integer `5`, expected a string"},
      {"", "invalid request: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto line = app.Raw(c.line);
    // The id is null even for the lines that carry 4, because a request that can't be read as a
    // whole has no id to answer to.
    EXPECT_TRUE(line["id"].is_null()) << c.line;
    EXPECT_EQ(line["err"], c.err) << c.line;
  }
  EXPECT_EQ(app.Raw(R"({"id":"a","cmd":"server_status"})").dump(), R"({"id":"a","ok":false})");
  // The id is echoed as sent, whatever its JSON type, and args may be left out, as in the line
  // above. Stopping when no server was started answers null rather than an error.
  EXPECT_EQ(app.Raw(R"({"id":[1],"cmd":"stop_server","args":{}})").dump(), R"({"id":[1],"ok":null})");
  app.process().CloseStdin();
  EXPECT_EQ(app.process().Wait(std::chrono::seconds(10)), 0);
}

// The window once read its own copy of the channel: an over-long line and a last request
// without its newline went unanswered there. Both modes now share one reader.
TEST(Window, CommandChannelAnswersEveryLineInBothModes) {
  constexpr size_t kMaxLine = 1 << 20;
  // An empty DISPLAY counts as unset. Without a display the window mode is skipped and the
  // headless half still runs.
  bool display = std::getenv("DISPLAY") && *std::getenv("DISPLAY");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless"}, std::vector<std::string>{"--commands-stdin"}}) {
    SCOPED_TRACE(args[0]);
    if (args[0] == "--commands-stdin" && !display) continue;
    AppHarness app({}, args);
    // One byte over the limit, the shortest line that must be refused.
    EXPECT_EQ(app.Raw(std::string(kMaxLine + 1, 'x')).dump(),
              R"({"id":null,"err":"invalid request: line longer than 1048576 bytes"})");
    // A request just under the limit is still read, and the channel goes on after the refusal.
    std::string padded = R"({"id":7,"cmd":"server_status","pad":")";
    // Fills the line to exactly the limit: the text so far is 37 bytes and the closing quote and
    // brace take 2, which leaves 1048576 - 37 - 2 = 1048537 spaces.
    padded += std::string(kMaxLine - padded.size() - 2, ' ') + "\"}";
    ASSERT_EQ(padded.size(), kMaxLine);
    EXPECT_EQ(app.Raw(padded).dump(), R"({"id":7,"ok":false})");
    // Has no newline, so closing the input is what ends this request; it must still be answered.
    app.process().WriteStdin(R"({"id":"last","cmd":"server_status"})");
    app.process().CloseStdin();
    auto last = app.process().ReadStdoutLine(std::chrono::seconds(20));
    ASSERT_TRUE(last.has_value()) << app.process().Stderr();
    EXPECT_EQ(*last, R"({"id":"last","ok":false})");
    // The window is ended by a signal, sent after the last answer has been read so that it can't
    // cut that answer off. SIGTERM must still lead to exit code 0.
    if (args[0] == "--commands-stdin") app.process().Signal(SIGTERM);
    EXPECT_EQ(app.process().Wait(std::chrono::seconds(20)), 0) << app.process().Stderr();
  }
}

}  // namespace
}  // namespace velarion::desktop::testing
