#include "app/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/headless.h"
#include "app/shell.h"

namespace velarion::desktop {
namespace {

struct WindowApp {
  Shell* shell = nullptr;
  GtkWidget* main_window = nullptr;
  std::atomic<bool> closing{false};
};

gboolean QuitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The stop can take seconds (an engine that ignores SIGINT); it runs off the event loop
// and the loop quits when it is done.
void BeginClose(WindowApp* app) {
  if (app->closing.exchange(true)) return;
  if (app->main_window) gtk_widget_hide(app->main_window);
  std::thread([app] {
    app->shell->Shutdown();
    g_main_context_invoke(nullptr, QuitLoop, nullptr);
  }).detach();
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  BeginClose(static_cast<WindowApp*>(data));
  // The window goes away with the application, after the engine has stopped.
  return TRUE;
}

gboolean OnSignal(gpointer data) {
  BeginClose(static_cast<WindowApp*>(data));
  return G_SOURCE_CONTINUE;
}

void WriteLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ServeStdin(WindowApp* app) {
  std::thread([app] {
    LineSplitter splitter;
    auto on_line = [app](std::string line) {
      if (!app->closing) HandleRequestLine(app->shell->dispatcher(), line, WriteLine);
    };
    char buf[65536];
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      splitter.Feed(buf, static_cast<size_t>(n), on_line, [] {});
    }
  }).detach();
}

}  // namespace

int RunWindowed(Shell& shell, int& argc, char**& argv, const WindowOptions& options) {
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "velarion_app: cannot open a display; set DISPLAY or run with --headless" << std::endl;
    return 101;
  }
  static WindowApp app;
  app.shell = &shell;
  shell.Start();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  app.main_window = window;
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), "Velarion");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), &app);
  g_unix_signal_add(SIGINT, OnSignal, &app);
  g_unix_signal_add(SIGTERM, OnSignal, &app);
  gtk_widget_show_all(window);
  if (options.commands_on_stdin) ServeStdin(&app);

  gtk_main();
  return 0;
}

}  // namespace velarion::desktop
