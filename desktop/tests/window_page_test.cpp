// The windows as a user's display sees them, driven through the fixture page: the page
// connects to a recording server on the engine's port (so these tests hold the fixed-port
// lock and run under xvfb-run), and the test makes it call the desktop channel, emit
// events and navigate. Links are opened by a fake URL handler that a temporary XDG
// configuration makes the default, which records every URL it is given.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_harness.h"
#include "ws_recorder.h"

namespace velarion::desktop::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool HasDisplay() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// Standard output of a shell command line.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Ids of the top-level X windows whose WM_WINDOW_ROLE is `role`, viewable or not.
std::vector<std::string> WindowsWithRole(const std::string& role) {
  std::vector<std::string> ids;
  std::string out = Shell("xwininfo -root -children 2>/dev/null");
  size_t at = 0;
  while ((at = out.find("\n     0x", at)) != std::string::npos) {
    at += 6;
    std::string id = out.substr(at, out.find(' ', at) - at);
    if (Shell("xprop -id " + id + " WM_WINDOW_ROLE 2>/dev/null").find("= \"" + role + "\"") != std::string::npos) {
      ids.push_back(id);
    }
  }
  return ids;
}

bool Viewable(const std::string& id) { return Shell("xwininfo -id " + id).find("IsViewable") != std::string::npos; }

std::optional<std::string> ViewableWithRole(const std::string& role) {
  for (const std::string& id : WindowsWithRole(role)) {
    if (Viewable(id)) return id;
  }
  return std::nullopt;
}

int Field(const std::string& info, const std::string& name) {
  size_t at = info.find(name + ": ");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size() + 2);
}

// A HOME with XDG folders whose default handler for web, mail and telephone links records
// each URL in `opened`.
struct FakeDesktop {
  velarion::testing::TempDir dir;
  std::string opened = dir.path() + "/opened.txt";

  FakeDesktop() {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() + "/config");
    fs::create_directories(dir.path() + "/data/applications");
    std::string handler = dir.path() + "/record-url";
    WriteFile(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n", 0755);
    WriteFile(dir.path() + "/data/applications/fake-opener.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" + handler +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                  "x-scheme-handler/tel;\n");
    std::string list = "[Default Applications]\n";
    for (const char* s : {"http", "https", "mailto", "tel"}) {
      list += std::string("x-scheme-handler/") + s + "=fake-opener.desktop\n";
    }
    WriteFile(dir.path() + "/config/mimeapps.list", list);
  }

  Env env() const {
    return {{"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"XDG_DATA_HOME", dir.path() + "/data"},
            {"XDG_DATA_DIRS", dir.path() + "/data:/usr/local/share:/usr/share"},
            {"VELARION_GO_BINARY", FAKE_ENGINE}};
  }

  bool WaitOpened(const std::string& url) {
    return WaitUntil([&] { return ReadFile(opened).find(url + "\n") != std::string::npos; }, 10s);
  }
};

}  // namespace

namespace window_page_test {

// The WebKit web processes among the descendants of `pid`.
std::vector<int> WebProcesses(int pid) {
  std::vector<int> found;
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    std::string children = ReadFile("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    std::istringstream in(children);
    for (int child; in >> child;) {
      todo.push_back(child);
      std::string comm = ReadFile("/proc/" + std::to_string(child) + "/comm");
      if (comm.rfind("WebKitWebProces", 0) == 0 && ProcessAlive(child)) found.push_back(child);
    }
  }
  return found;
}

}  // namespace window_page_test

namespace {

json Hello(WsRecorder& server, const std::string& window) {
  auto hello = server.WaitFor(
      [&](const json& m) { return m.value("type", "") == "hello" && m.value("window", "") == window; }, 30s);
  return hello.value_or(json());
}

std::string Err(const json& answer) { return answer.contains("err") ? answer["err"].get<std::string>() : "<ok>"; }

TEST(WindowPage, MainWindowServesThePageAndAdmitsOnlyItsCommands) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  WsRecorder server(9876);
  FakeDesktop desktop;
  AppHarness app(desktop.env(), {});
  json hello = Hello(server, "main");
  ASSERT_FALSE(hello.is_null()) << app.process().Stderr();
  EXPECT_EQ(hello["href"], "velarion://app/index.html");
  // The policy keeps the page's inline script from running.
  EXPECT_EQ(hello["inlineRan"], false);
  for (const std::string& origin : server.Origins()) EXPECT_EQ(origin, "velarion://app");

  // The X side: one viewable "Velarion" of 1200 x 800 with role main; the overlay unseen.
  auto main_id = ViewableWithRole("main");
  ASSERT_TRUE(main_id.has_value());
  std::string info = Shell("xwininfo -id " + *main_id);
  EXPECT_NE(info.find("\"Velarion\""), std::string::npos) << info;
  EXPECT_EQ(Field(info, "Width"), 1200);
  EXPECT_EQ(Field(info, "Height"), 800);
  EXPECT_FALSE(ViewableWithRole("setup-overlay").has_value());

  json config = server.Call("main", {{"cmd", "get_config"}});
  ASSERT_TRUE(config.contains("ok")) << config.dump();
  EXPECT_EQ(config["ok"]["first_run_complete"], false);

  for (const char* refused : {"plugin:window|set_title", "plugin:window|maximize", "plugin:process|exit"}) {
    EXPECT_EQ(Err(server.Call("main", {{"cmd", refused}, {"args", {{"value", "x"}}}})),
              std::string("Command ") + refused + " not allowed by ACL");
  }
  EXPECT_EQ(Err(server.Call("main", {{"cmd", "start_servr"}})), "Command start_servr not found");
  EXPECT_EQ(Err(server.Call("main", {{"cmd", "plugin:menu|new"}})),
            "Command plugin:menu|new is not supported on this platform");

  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)"}) {
    EXPECT_EQ(Err(server.Call("main", {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", bad}}}})),
              std::string("Not allowed to open url ") + bad);
  }
  for (const char* good : {"https://example.org/", "mailto:a@b.c", "tel:123"}) {
    json opened = server.Call("main", {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", good}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    EXPECT_TRUE(desktop.WaitOpened(good)) << good << " not opened; got: " << ReadFile(desktop.opened);
  }
  EXPECT_EQ(ReadFile(desktop.opened).find("passwd"), std::string::npos);

  // Local ports other than the engine's are outside the policy.
  json fetched = server.Call(
      "main", {{"eval", "fetch('http://127.0.0.1:8888/').then(() => 'reached', (e) => 'failed: ' + e.message)"}});
  ASSERT_TRUE(fetched.contains("ok")) << fetched.dump();
  EXPECT_EQ(fetched["ok"].get<std::string>().rfind("failed", 0), 0u) << fetched.dump();

  // Leaving the application's pages: the window stays, the link goes to the system.
  server.Call("main", {{"eval", "setTimeout(() => { location.href = 'https://example.org/leave'; }, 0); 1"}});
  EXPECT_TRUE(desktop.WaitOpened("https://example.org/leave"));
  // A link that opens a new window goes to the system as well.
  server.Call("main", {{"eval",
                        "const a = document.createElement('a'); a.href = 'https://example.org/popup';"
                        "a.target = '_blank'; a.textContent = 'x'; document.body.appendChild(a); a.click(); 1"}});
  EXPECT_TRUE(desktop.WaitOpened("https://example.org/popup"));
  json href = server.Call("main", {{"eval", "location.href"}});
  EXPECT_EQ(href.value("ok", json()), "velarion://app/index.html") << href.dump();

  // The page's own dialogs show nothing: a confirm is declined at once.
  json confirmed = server.Call("main", {{"eval", "alert('x'); confirm('y')"}});
  EXPECT_EQ(confirmed.value("ok", json()), false) << confirmed.dump();

  // A frame of our own page has no way in.
  server.Call("main", {{"eval",
                        "const f = document.createElement('iframe'); f.src = '/index.html?in=frame';"
                        "document.body.appendChild(f); 1"}});
  auto frame = server.WaitFor([](const json& m) { return m.value("type", "") == "frame"; }, 30s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->value("err", ""), "Command set_config not allowed by ACL") << frame->dump();
  EXPECT_FALSE(std::filesystem::exists(app.velarion_dir() + "/config.json"));

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

TEST(WindowPage, OverlayShowsSizesHidesAndHearsEvents) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  WsRecorder server(9876);
  FakeDesktop desktop;
  AppHarness app(desktop.env(), {});
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();
  // The overlay's page, and the web process it needs, wait until the overlay opens.
  ASSERT_TRUE(WaitUntil([&] { return window_page_test::WebProcesses(app.process().pid()).size() == 1; }, 10s));

  json labels = server.Call("main", {{"cmd", "plugin:window|get_all_windows"}});
  EXPECT_EQ(labels.value("ok", json()), json({"main", "setup-overlay"})) << labels.dump();

  // An event emitted in main reaches main at once, and the overlay's page once it is there
  // and listens, as the wizard's `overlay-init` just before it shows the overlay.
  json emitted = server.Call(
      "main", {{"cmd", "plugin:event|emit"}, {"args", {{"event", "overlay-init"}, {"payload", {{"daw", "ableton"}}}}}});
  ASSERT_TRUE(emitted.contains("ok")) << emitted.dump();
  auto event_in = [&](const char* window) {
    return server.WaitFor(
        [&](const json& m) { return m.value("type", "") == "event" && m.value("window", "") == window; }, 20s);
  };
  auto in_main = event_in("main");
  ASSERT_TRUE(in_main.has_value());
  EXPECT_EQ((*in_main)["detail"], json({{"event", "overlay-init"}, {"payload", {{"daw", "ableton"}}}}));
  EXPECT_EQ(window_page_test::WebProcesses(app.process().pid()).size(), 1u);

  json shown = server.Call("main", {{"cmd", "plugin:window|show"}, {"args", {{"label", "setup-overlay"}}}});
  ASSERT_TRUE(shown.contains("ok")) << shown.dump();
  ASSERT_FALSE(Hello(server, "setup-overlay").is_null()) << app.process().Stderr();
  auto in_overlay = event_in("setup-overlay");
  ASSERT_TRUE(in_overlay.has_value());
  EXPECT_EQ((*in_overlay)["detail"], json({{"event", "overlay-init"}, {"payload", {{"daw", "ableton"}}}}));
  EXPECT_EQ(window_page_test::WebProcesses(app.process().pid()).size(), 2u);
  std::optional<std::string> overlay;
  ASSERT_TRUE(WaitUntil([&] { return (overlay = ViewableWithRole("setup-overlay")).has_value(); }, 10s));
  std::string info = Shell("xwininfo -id " + *overlay);
  EXPECT_EQ(Field(info, "Width"), 460);
  EXPECT_EQ(Field(info, "Height"), 340);
  std::string props = Shell("xprop -id " + *overlay);
  EXPECT_NE(props.find("_MOTIF_WM_HINTS"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;

  // The overlay sizes itself (its label is the default) and hides itself.
  json sized = server.Call("setup-overlay", {{"cmd", "plugin:window|set_size"},
                                             {"args", {{"value", {{"Logical", {{"width", 460}, {"height", 580}}}}}}}});
  ASSERT_TRUE(sized.contains("ok")) << sized.dump();
  EXPECT_TRUE(WaitUntil([&] { return Field(Shell("xwininfo -id " + *overlay), "Height") == 580; }, 10s));
  json size = server.Call("setup-overlay", {{"cmd", "plugin:window|outer_size"}});
  EXPECT_EQ(size.value("ok", json()), json({{"width", 460}, {"height", 580}})) << size.dump();
  json hidden = server.Call("setup-overlay", {{"cmd", "plugin:window|hide"}});
  ASSERT_TRUE(hidden.contains("ok")) << hidden.dump();
  EXPECT_TRUE(WaitUntil([&] { return !Viewable(*overlay); }, 10s));
  // Hidden, it gives its web process back; shown again, its page loads anew.
  EXPECT_TRUE(WaitUntil([&] { return window_page_test::WebProcesses(app.process().pid()).size() == 1; }, 20s));
  ASSERT_TRUE(
      server.Call("main", {{"cmd", "plugin:window|show"}, {"args", {{"label", "setup-overlay"}}}}).contains("ok"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        int hellos = 0;
        for (const json& m : server.Messages()) {
          hellos += m.value("type", "") == "hello" && m.value("window", "") == "setup-overlay";
        }
        return hellos == 2;
      },
      30s));

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

TEST(WindowPage, AWebProcessThatDiesReloadsThePageAndASecondDeathAsks) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  WsRecorder server(9876);
  FakeDesktop desktop;
  AppHarness app(desktop.env(), {});
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();
  auto hellos = [&] {
    int n = 0;
    for (const json& m : server.Messages()) n += m.value("type", "") == "hello" && m.value("window", "") == "main";
    return n;
  };
  constexpr const char* kTitle = "Velarion: the window stopped working";
  auto kill_web_process = [&] {
    std::vector<int> web;
    EXPECT_TRUE(
        WaitUntil([&] { return (web = window_page_test::WebProcesses(app.process().pid())).size() == 1; }, 10s));
    if (web.size() == 1) kill(web[0], SIGKILL);
  };

  // The first death: the page loads anew and connects again, and nothing asks.
  kill_web_process();
  EXPECT_TRUE(WaitUntil([&] { return hellos() == 2; }, 30s)) << app.process().Stderr();
  EXPECT_NE(app.process().Stderr().find("[window] main: the web process crashed; reloading the interface"),
            std::string::npos);
  EXPECT_EQ(Shell("xwininfo -root -tree").find(kTitle), std::string::npos);

  // The second within a minute: a message with the reason and a Reload button, no reload.
  kill_web_process();
  EXPECT_TRUE(WaitUntil([&] { return Shell("xwininfo -root -tree").find(kTitle) != std::string::npos; }, 20s))
      << app.process().Stderr();
  EXPECT_NE(app.process().Stderr().find("the web process crashed again within a minute"), std::string::npos);
  EXPECT_EQ(hellos(), 2);

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

TEST(WindowPage, DeeplyNestedArgumentsAreRefusedAndTheWindowLives) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  WsRecorder server(9876);
  FakeDesktop desktop;
  AppHarness app(desktop.env(), {});
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();

  struct Row {
    int depth;
    std::string err;  // a prefix
  };
  const Row rows[] = {
      // Within the limit the command's own argument check answers.
      {100, "invalid args `config` for command `set_config`: invalid type: sequence"},
      {20000, "invalid request: recursion limit exceeded at line 1 column "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.depth);
    std::string post =
        "(() => { let a = []; for (let i = 0; i < " + std::to_string(r.depth) +
        "; i++) a = [a]; return window.webkit.messageHandlers.velarion.postMessage("
        "{ cmd: 'set_config', args: { config: a } }).then(() => 'answered', (e) => String(e.message)); })()";
    json answer = server.Call("main", {{"eval", post}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump() << app.process().Stderr();
    EXPECT_EQ(answer["ok"].get<std::string>().rfind(r.err, 0), 0u) << answer.dump();
  }
  json config = server.Call("main", {{"cmd", "get_config"}});
  EXPECT_TRUE(config.contains("ok")) << config.dump();
  EXPECT_FALSE(std::filesystem::exists(app.velarion_dir() + "/config.json"));

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

// A frame's post of 200,000 keys was once read, in quadratic time on the event loop, before
// its refusal, and left the application's own page unanswered for minutes.
TEST(WindowPage, FramesAreRefusedUnreadAndMessagesHaveASizeLimit) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  WsRecorder server(9876);
  FakeDesktop desktop;
  AppHarness app(desktop.env(), {});
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();

  server.Call("main", {{"eval",
                        "const f = document.createElement('iframe'); f.src = '/index.html?in=frame&keys=200000';"
                        "document.body.appendChild(f); 1"}});
  auto frame = server.WaitFor([](const json& m) { return m.value("type", "") == "frame"; }, 60s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->value("err", ""), "Command set_config not allowed by ACL") << frame->dump();
  json config = server.Call("main", {{"cmd", "get_config"}}, 10s);
  EXPECT_TRUE(config.contains("ok")) << config.dump();

  // The page's own messages have a size limit; one under it is read as before.
  struct Row {
    size_t pad;
    std::string err;  // empty: answered
  };
  const Row rows[] = {
      {1 << 20, "invalid request: message longer than 1048576 bytes"},
      {1000, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pad);
    std::string post =
        "window.webkit.messageHandlers.velarion.postMessage({ cmd: 'get_config', args: { pad: 'x'.repeat(" +
        std::to_string(r.pad) + ") } }).then(() => '', (e) => String(e.message))";
    json answer = server.Call("main", {{"eval", post}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], r.err);
  }
  EXPECT_FALSE(std::filesystem::exists(app.velarion_dir() + "/config.json"));

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

TEST(WindowPage, FolderPickerAnswersWithTheChosenFolder) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  WsRecorder server(9876);
  FakeDesktop desktop;
  std::string folder = desktop.dir.path() + "/Ableton Live 12";
  std::filesystem::create_directories(folder);
  AppHarness app(desktop.env(), {});
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();

  ASSERT_TRUE(server.Send(
      "main",
      {{"id", 9000},
       {"cmd", "plugin:dialog|open"},
       {"args",
        {{"options", {{"directory", true}, {"multiple", false}, {"title", "Select Ableton Live install folder"}}}}}}));
  std::string dialog;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out =
            Shell("xdotool search --onlyvisible --name '^Select Ableton Live install folder$' 2>/dev/null");
        dialog = out.substr(0, out.find('\n'));
        return !dialog.empty();
      },
      20s));
  // Type the path into the chooser's location entry and confirm, as a user would.
  Shell("xdotool windowfocus --sync " + dialog + " 2>/dev/null");
  Shell("xdotool key ctrl+l");
  Shell("xdotool type --delay 5 '" + folder + "'");
  Shell("xdotool key Return");
  auto answer = server.WaitFor([](const json& m) { return m.value("id", -1) == 9000; }, 5s);
  if (!answer) {
    // A chooser that took the first Return to complete the typed path needs a second one.
    Shell("xdotool key Return");
    answer = server.WaitFor([](const json& m) { return m.value("id", -1) == 9000; }, 20s);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value("ok", json()), folder) << answer->dump();

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

TEST(WindowPage, RestartRunsTheProgramAgain) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  WsRecorder server(9876);
  FakeDesktop desktop;
  AppHarness app(desktop.env(), {});
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();
  ASSERT_TRUE(server.Send("main", {{"id", 1}, {"cmd", "plugin:process|restart"}}));
  // The same process, run anew: its page says hello a second time.
  auto count_hellos = [&] {
    int n = 0;
    for (const json& m : server.Messages()) n += m.value("type", "") == "hello" && m.value("window", "") == "main";
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return count_hellos() >= 2; }, 30s)) << app.process().Stderr();
  EXPECT_TRUE(ProcessAlive(app.process().pid()));
  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

}  // namespace
}  // namespace velarion::desktop::testing
