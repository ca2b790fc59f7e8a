#include "app/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/external_builtins.h"
#include "app/hang_watch.h"
#include "app/headless.h"
#include "app/shell.h"
#include "appconfig/context_output.h"
#include "appconfig/permissions.h"
#include "system/gpu.h"

namespace velarion::desktop {
namespace {

namespace ac = appconfig;

constexpr const char* kScheme = "velarion";
constexpr const char* kHandlerName = "velarion";
// A page that has not answered for about 10 s is offered a reload: WebKit, and the window's
// own probe, call it silent after 3 s without an answer, and it then has 7 s more.
constexpr auto kHangProbeLimit = std::chrono::seconds(3);
// The probe wakes the web process each tick: every second cost it about half a percent of a
// core at rest here.
constexpr guint kHangTickSeconds = 2;
constexpr auto kHangPatience = std::chrono::seconds(7);

// A window of the configuration. One that starts hidden (the set-up overlay) gets its GTK
// window and web view, and with them a web process, only when first needed, and gives them
// back when it is closed or hides itself.
struct AppWindow {
  std::string label;
  const appconfig::WindowConfig* config = nullptr;
  std::string start_url;
  bool on_demand = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // An on-demand page is not there to hear events until it has loaded and listens: what
  // is emitted before (the guide's `overlay-init`, just before it is shown) waits here, the
  // latest of each name, and goes to the page when it starts listening for that name.
  std::map<std::string, Json> held;
  std::set<std::string> listening;
  // When its web process last ended on its own (monotonic microseconds, 0: never), and the
  // message that says so after a second end within a minute.
  gint64 web_process_ended = 0;
  GtkWidget* ended_message = nullptr;
  // A page that stops answering: when to offer Wait or Reload, the tick that probes the page
  // while it has a view, and the offer on screen. `reload_after_end`: its web process is
  // being ended for a reload.
  HangWatch hang{SteadyClock::Instance(), kHangPatience, kHangProbeLimit};
  guint hang_tick = 0;
  GtkWidget* hang_offer = nullptr;
  bool reload_after_end = false;
};

struct WindowApp;

// A built-in's answer arrives once, on the event loop.
using Reply = std::function<void(Result<Json>)>;
using Builtin = std::function<void(WindowApp& app, AppWindow& caller, const Json& args, Reply reply)>;

struct WindowApp {
  Shell* shell = nullptr;
  const ac::AppContext* context = nullptr;
  bool dev_server = false;
  std::string capability;
  std::vector<std::unique_ptr<AppWindow>> windows;
  std::map<std::string, Builtin> builtins;
  bool automation = false;
  // No hardware GL here: the views paint without GL compositing.
  bool software_gl = false;
  std::atomic<bool> closing{false};
  std::vector<std::string> argv;
  unsigned next_listener = 1;
};

WindowApp* g_app = nullptr;

// Builds a window's GTK window and web view, when it has none yet.
void OpenWindow(AppWindow& w);
// Hides a window; one made on demand (the overlay) gives its view and web process back.
// `asked_by_its_page`: the hidden page itself asked, and still has its answer to take and
// act on.
void HideWindow(AppWindow& w, bool asked_by_its_page = false);

AppWindow* FindWindow(WindowApp& app, std::string_view label) {
  for (auto& w : app.windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

gboolean QuitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The stop can take seconds (an engine that ignores SIGINT); it runs off the event loop
// and the loop quits when it is done.
void BeginClose(WindowApp* app) {
  if (app->closing.exchange(true)) return;
  for (auto& w : app->windows) {
    if (w->window) gtk_widget_hide(w->window);
  }
  std::thread([app] {
    app->shell->Shutdown();
    g_main_context_invoke(nullptr, QuitLoop, nullptr);
  }).detach();
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  if (w->label == ac::kMainWindow) {
    BeginClose(g_app);
  } else {
    // Closing the overlay ends nothing but the overlay.
    HideWindow(*w);
  }
  // The main window goes away with the application, after the engine has stopped.
  return TRUE;
}

gboolean OnSignal(gpointer data) {
  BeginClose(static_cast<WindowApp*>(data));
  return G_SOURCE_CONTINUE;
}

// End of input leaves the window open; a request read while the window closes is refused.
void ServeStdin(WindowApp* app) {
  std::thread([app] {
    ReadRequestLines(0, -1, [app](std::string line) {
      HandleRequestLine(app->shell->dispatcher(), line, WriteAnswerLine, [app]() -> std::optional<std::string> {
        if (app->closing) return "the application is closing";
        return std::nullopt;
      });
    });
  }).detach();
}

// Runs `fn` on the event loop.
void OnLoop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// ---- the asset scheme ---------------------------------------------------------------

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view host_part = uri ? std::string_view(uri) : std::string_view();
  // Only the one host serves the interface; "velarion://other/" is not our page.
  if (ac::UrlOrigin(host_part) != ac::kLocalOrigin) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  assets::AssetResponse r = ac::FetchAsset(*g_app->context, host_part);
  gsize size = r.body.size();
  gpointer bytes = g_malloc(size ? size : 1);
  if (size) memcpy(bytes, r.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  std::string type = r.Header("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- events and window commands -------------------------------------------------------

void Dispatch(AppWindow& w, const std::string& event, const Json& payload) {
  Json detail = {{"event", event}, {"payload", payload}};
  std::string script = "window.dispatchEvent(new CustomEvent(\"velarion:event\", {detail: " +
                       detail.dump(-1, ' ', true, Json::error_handler_t::replace) + "}));";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Delivers {event, payload} as a "velarion:event" DOM event to one window's page, or holds
// it for an on-demand page that does not listen for it yet.
void EmitTo(AppWindow& w, const std::string& event, const Json& payload) {
  if (w.on_demand && (!w.view || !w.listening.count(event))) {
    w.held[event] = payload;
    return;
  }
  if (w.view) Dispatch(w, event, payload);
}

void EmitToAll(WindowApp& app, const std::string& event, const Json& payload) {
  for (auto& w : app.windows) EmitTo(*w, event, payload);
}

// The page of `w` listens for `event` from now on: what was held for it goes there now.
void StartListening(AppWindow& w, const std::string& event) {
  if (!w.on_demand || !w.view) return;
  w.listening.insert(event);
  auto held = w.held.find(event);
  if (held == w.held.end()) return;
  Json payload = std::move(held->second);
  w.held.erase(held);
  Dispatch(w, event, payload);
}

// The window a command names with `label`, else the caller's.
Result<AppWindow*> TargetWindow(WindowApp& app, AppWindow& caller, const Json& args) {
  if (!args.is_object() || !args.contains("label") || args["label"].is_null()) return &caller;
  if (!args["label"].is_string()) return Fail("invalid args `label`: expected a string");
  AppWindow* w = FindWindow(app, args["label"].get<std::string>());
  if (!w) return Fail("window not found");
  return w;
}

// {"Logical": {width, height}} or {"Physical": {…}} (divided by the scale), or a bare
// {width, height} taken as logical.
std::optional<std::pair<int, int>> LogicalSize(const Json& value, int scale) {
  auto read = [](const Json& v) -> std::optional<std::pair<double, double>> {
    if (!v.is_object() || !v.contains("width") || !v.contains("height") || !v["width"].is_number() ||
        !v["height"].is_number()) {
      return std::nullopt;
    }
    return std::pair{v["width"].get<double>(), v["height"].get<double>()};
  };
  std::optional<std::pair<double, double>> size;
  double divide = 1;
  if (value.is_object() && value.contains("Logical")) {
    size = read(value["Logical"]);
  } else if (value.is_object() && value.contains("Physical")) {
    size = read(value["Physical"]);
    divide = scale > 0 ? scale : 1;
  } else {
    size = read(value);
  }
  if (!size || !std::isfinite(size->first) || !std::isfinite(size->second)) return std::nullopt;
  int w = static_cast<int>(std::lround(size->first / divide));
  int h = static_cast<int>(std::lround(size->second / divide));
  if (w < 1 || h < 1 || w > 100000 || h > 100000) return std::nullopt;
  return std::pair{w, h};
}

using WindowAction = std::function<Result<Json>(WindowApp&, AppWindow&, const Json& args)>;

// The action runs on the named window, built first when it has not been yet; one that
// only hides or closes does nothing to a window that was never built.
Builtin OnWindow(WindowAction action, bool needs_window = true) {
  return [action, needs_window](WindowApp& app, AppWindow& caller, const Json& args, Reply reply) {
    auto target = TargetWindow(app, caller, args);
    if (!target) return reply(Fail(target.error()));
    AppWindow& w = **target;
    if (!w.window) {
      if (!needs_window) return reply(Json(nullptr));
      OpenWindow(w);
    }
    reply(action(app, w, args));
  };
}

Json MonitorJson(GdkMonitor* monitor) {
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // Sizes and positions of monitors are physical pixels, as the page's window API expects.
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
          {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
          {"scaleFactor", scale}};
}

void OnFolderChosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<std::pair<Reply, bool>*>(data);
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (pending->second) {
      answer = list;
    } else if (!list.empty()) {
      answer = list[0];
    }
  }
  pending->first(answer);
  delete pending;
  g_object_unref(dialog);
}

void OpenDialog(WindowApp&, AppWindow& caller, const Json& args, Reply reply) {
  Json options =
      args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  auto flag = [&](const char* key) {
    return options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
  };
  bool directory = flag("directory");
  bool multiple = flag("multiple");
  std::string title =
      options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : std::string();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), GTK_WINDOW(caller.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options["defaultPath"].get<std::string>().c_str());
  } else {
    // Start at home rather than in the recent files, which hold no folders to pick.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  }
  auto* pending = new std::pair<Reply, bool>(std::move(reply), multiple);
  g_signal_connect(dialog, "response", G_CALLBACK(OnFolderChosen), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Result<Json> OpenUrl(WindowApp& app, const std::string& url) {
  if (auto refused = app.context->permissions.CheckOpenUrl(url)) return Fail(*refused);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return Fail("Failed to open url " + url + ": " + text);
  }
  return Json(nullptr);
}

void AddBuiltins(WindowApp& app) {
  auto& b = app.builtins;
  b["plugin:window|show"] = OnWindow([](WindowApp&, AppWindow& w, const Json&) -> Result<Json> {
    gtk_widget_show_all(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
    return Json(nullptr);
  });
  // A hide does nothing to a window never built; the page that hides its own window is
  // left time to take the answer.
  b["plugin:window|hide"] = [](WindowApp& a, AppWindow& caller, const Json& args, Reply reply) {
    auto target = TargetWindow(a, caller, args);
    if (!target) return reply(Fail(target.error()));
    HideWindow(**target, *target == &caller);
    reply(Json(nullptr));
  };
  b["plugin:window|minimize"] = OnWindow([](WindowApp&, AppWindow& w, const Json&) -> Result<Json> {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return Json(nullptr);
  });
  b["plugin:window|unminimize"] = OnWindow([](WindowApp&, AppWindow& w, const Json&) -> Result<Json> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return Json(nullptr);
  });
  b["plugin:window|set_focus"] = OnWindow([](WindowApp&, AppWindow& w, const Json&) -> Result<Json> {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return Json(nullptr);
  });
  b["plugin:window|internal_toggle_maximize"] = OnWindow([](WindowApp&, AppWindow& w, const Json&) -> Result<Json> {
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) return Json(nullptr);
    if (gtk_window_is_maximized(GTK_WINDOW(w.window))) {
      gtk_window_unmaximize(GTK_WINDOW(w.window));
    } else {
      gtk_window_maximize(GTK_WINDOW(w.window));
    }
    return Json(nullptr);
  });
  b["plugin:window|close"] = [](WindowApp& a, AppWindow& caller, const Json& args, Reply reply) {
    auto target = TargetWindow(a, caller, args);
    if (!target) return reply(Fail(target.error()));
    AppWindow& w = **target;
    if (w.label == ac::kMainWindow) {
      if (w.window) BeginClose(&a);
    } else {
      HideWindow(w, &w == &caller);
    }
    reply(Json(nullptr));
  };
  // The in-page title bar calls this on a primary press: the window manager takes the
  // drag over from where the pointer is now.
  b["plugin:window|start_dragging"] = OnWindow([](WindowApp&, AppWindow& w, const Json&) -> Result<Json> {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Fail("no pointer to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return Json(nullptr);
  });
  b["plugin:window|set_size"] = OnWindow([](WindowApp&, AppWindow& w, const Json& args) -> Result<Json> {
    Json value = args.is_object() && args.contains("value") ? args["value"] : Json(nullptr);
    auto size = LogicalSize(value, gtk_widget_get_scale_factor(w.window));
    if (!size) return Fail("invalid args `value`: expected a size with a positive width and height");
    // A window the user may not resize keeps its content's size, so the page's size goes
    // there; a resizable window only gets a new size and stays free to shrink.
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) {
      gtk_widget_set_size_request(GTK_WIDGET(w.view), size->first, size->second);
    }
    gtk_window_resize(GTK_WINDOW(w.window), size->first, size->second);
    return Json(nullptr);
  });
  b["plugin:window|outer_size"] = OnWindow([](WindowApp&, AppWindow& w, const Json&) -> Result<Json> {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return Json{{"width", width}, {"height", height}};
  });
  b["plugin:window|get_all_windows"] = [](WindowApp& a, AppWindow&, const Json&, Reply reply) {
    Json labels = Json::array();
    for (auto& w : a.windows) labels.push_back(w->label);
    reply(labels);
  };
  b["plugin:window|available_monitors"] = [](WindowApp&, AppWindow& caller, const Json&, Reply reply) {
    GdkDisplay* display = gtk_widget_get_display(caller.window);
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(MonitorJson(gdk_display_get_monitor(display, i)));
    }
    reply(list);
  };
  b["plugin:event|emit"] = [](WindowApp& a, AppWindow&, const Json& args, Reply reply) {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      return reply(Fail("invalid args `event`: expected a string"));
    }
    EmitToAll(a, args["event"].get<std::string>(), args.contains("payload") ? args["payload"] : Json(nullptr));
    reply(Json(nullptr));
  };
  // Pages listen to the DOM event themselves; these hand out and take back ids, and tell an
  // on-demand page's held events where to go.
  b["plugin:event|listen"] = [](WindowApp& a, AppWindow& caller, const Json& args, Reply reply) {
    unsigned id = a.next_listener++;
    reply(Json(id));
    if (args.is_object() && args.contains("event") && args["event"].is_string()) {
      StartListening(caller, args["event"].get<std::string>());
    }
  };
  b["plugin:event|unlisten"] = [](WindowApp&, AppWindow&, const Json&, Reply reply) { reply(Json(nullptr)); };
  b["plugin:dialog|open"] = OpenDialog;
  b["plugin:opener|open_url"] = [](WindowApp& a, AppWindow&, const Json& args, Reply reply) {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      return reply(Fail("invalid args `url`: expected a string"));
    }
    reply(OpenUrl(a, args["url"].get<std::string>()));
  };
  // Modules outside the window replace or add bodies here; they block, so they run apart.
  // Their events go to the window that made the call, on the event loop.
  for (auto& [key, body] : ExternalBuiltins(*app.shell, *app.context, app.argv)) {
    bool restart = key == "plugin:process|restart";
    b[key] = [body, restart](WindowApp& a, AppWindow& caller, const Json& args, Reply reply) {
      // A restart stops the shell as a close does; a close meanwhile must not end the
      // process under it, and neither may a second restart.
      if (restart && a.closing.exchange(true)) return reply(Fail("the application is closing"));
      EmitEvent emit = [label = caller.label](const std::string& event, const Json& payload) {
        OnLoop([label, event, payload] {
          if (AppWindow* w = FindWindow(*g_app, label)) EmitTo(*w, event, payload);
        });
      };
      std::thread([body, args, reply, emit, restart] {
        Result<Json> result = body(args, emit);
        OnLoop([reply, result, restart] {
          // Only a restart that failed comes back: the window may be closed again.
          if (restart) g_app->closing = false;
          reply(result);
        });
      }).detach();
    };
  }
}

// ---- the page channel ---------------------------------------------------------------

// Answers one posted message: the value as JSON, or the error text the promise rejects with.
void Answer(WebKitScriptMessageReply* reply, JSCContext* js, const Result<Json>& result) {
  if (result) {
    std::string text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
}

// A text property of a posted object, read without converting the rest of it.
std::optional<std::string> TextProperty(JSCValue* object, const char* name, size_t max_size) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size <= max_size) out = std::string(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (value) g_object_unref(value);
  return out;
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* caller = static_cast<AppWindow*>(data);
  WindowApp& app = *g_app;
  JSCContext* js = jsc_value_get_context(value);
  if (!jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid request: expected {cmd, args}");
    return TRUE;
  }
  // Only the script injected into the top frames of our own pages knows this run's
  // capability; frames, and pages that navigated elsewhere, post without it. Whoever may
  // not send commands is refused on the two texts alone: the rest of what a frame posts
  // (model-written code runs in the Strudel frame) is never converted or read.
  auto cap = TextProperty(value, "cap", app.capability.size());
  bool from_top_frame = cap && *cap == app.capability;
  auto cmd_name = TextProperty(value, "cmd", 256);
  // A page that hid its own window may still post while it winds down: its window has no
  // view by then.
  const char* uri = caller->view ? webkit_web_view_get_uri(caller->view) : nullptr;
  ac::CallSource source{caller->label, uri ? uri : "", from_top_frame};
  ac::Admission admission = app.context->permissions.Admit(cmd_name.value_or(""), source);
  if (admission.route == ac::CallRoute::kRefused && (cmd_name || !from_top_frame)) {
    std::string refusal = cmd_name ? admission.refusal : "invalid request: expected {cmd, args}";
    webkit_script_message_reply_return_error_message(reply, refusal.c_str());
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  size_t size = text ? strlen(text) : 0;
  if (size > kMaxRequestLine) {
    g_free(text);
    webkit_script_message_reply_return_error_message(reply, "invalid request: message longer than 1048576 bytes");
    return TRUE;
  }
  // The headless channel's reader, with its nesting limit: a value nested thousands deep
  // would overflow the stack when it is copied.
  auto doc = ReadJson(text ? std::string_view(text, size) : std::string_view("null"),
                      ReadOptions{.reject_duplicate_keys = false});
  g_free(text);
  if (!doc) {
    webkit_script_message_reply_return_error_message(reply, ("invalid request: " + doc.error()).c_str());
    return TRUE;
  }
  Json message = std::move(doc->value);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid request: expected {cmd, args}");
    return TRUE;
  }
  std::string cmd = message["cmd"].get<std::string>();
  Json args = message.contains("args") && !message["args"].is_null() ? message["args"] : Json::object();
  admission = app.context->permissions.Admit(cmd, source);
  if (admission.route == ac::CallRoute::kRefused) {
    webkit_script_message_reply_return_error_message(reply, admission.refusal.c_str());
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto finish = [reply, js](Result<Json> result) {
    Answer(reply, js, result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  if (admission.route == ac::CallRoute::kApplication) {
    if (app.closing) {
      finish(Fail("the application is closing"));
      return TRUE;
    }
    Invocation call;
    call.name = cmd;
    call.bytes_payload = !args.is_object();
    call.args = std::move(args);
    app.shell->dispatcher().Invoke(std::move(call),
                                   [finish](Result<Json> result) { OnLoop([finish, result] { finish(result); }); });
    return TRUE;
  }
  auto builtin = app.builtins.find(cmd);
  if (builtin == app.builtins.end()) {
    finish(Fail(ac::NotSupportedText(cmd)));
    return TRUE;
  }
  builtin->second(app, *caller, args, finish);
  return TRUE;
}

// Injected into the top frame of our own pages only: adds the capability to every posted
// message, and sends links that would open a new window to the system's handler.
std::string TopFrameScript(const std::string& capability) {
  return R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.velarion;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const cap = ")JS" +
         capability + R"JS(";
  const send = (m) => post({ cmd: m && m.cmd, args: m && m.args, cap });
  Object.defineProperty(handler, "postMessage", { value: send, writable: false, configurable: false });
  document.addEventListener("click", (e) => {
    if (e.button !== 0 || e.metaKey || e.altKey || e.defaultPrevented) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    send({ cmd: "plugin:opener|open_url", args: { url: url.href } }).catch(() => {});
  }, true);
})();)JS";
}

// ---- navigation ---------------------------------------------------------------------

bool IsOwnPage(WindowApp& app, const std::string& uri) {
  return app.context->permissions.OriginOf(uri) == ac::OriginKind::kLocal;
}

bool StaysInView(WindowApp& app, const std::string& uri) {
  if (IsOwnPage(app, uri)) return true;
  for (const char* inner : {"about:", "blob:", "data:"}) {
    if (uri.rfind(inner, 0) == 0) return true;
  }
  return false;
}

void SendToOpener(WindowApp& app, const std::string& uri) {
  for (const char* scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.rfind(scheme, 0) == 0) {
      auto opened = OpenUrl(app, uri);
      if (!opened) std::cerr << "velarion_app: " << opened.error() << std::endl;
      return;
    }
  }
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  WindowApp& app = *g_app;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    SendToOpener(app, uri);
    return TRUE;
  }
  if (StaysInView(app, uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  SendToOpener(app, uri);
  return TRUE;
}

// The page's alert, confirm and prompt would be dialog commands no window is granted:
// an alert shows nothing and a confirm or prompt is declined.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  return TRUE;
}

// The microphone, for voice input, is the only permission a page gets: audio capture for
// the top frame of our own page. Camera and screen capture, and every other request, are
// refused. Frames inside the page (the Strudel host's sandbox has an opaque origin) never
// get here: WebKit refuses capture to a cross-origin frame that the page did not delegate
// it to, and no frame of ours is delegated it.
gboolean OnPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media) && uri && IsOwnPage(*g_app, uri);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// No page opens windows of its own.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (request) SendToOpener(*g_app, webkit_uri_request_get_uri(request));
  return nullptr;
}

// A web process that dies (WebKit's crash, or a kill from outside) leaves its last frame
// standing, deaf to clicks. The page is loaded again: it reconnects to the engine, which
// still runs, and takes up the Create and Learn state as after any reconnect. A second end
// within a minute is not reloaded blindly: a message says what happened and offers the reload.
constexpr gint64 kReloadAgainWithin = 60 * G_USEC_PER_SEC;
constexpr int kReloadResponse = 1;

const char* TerminationText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "the web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "the web process used more memory than allowed";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the web process was ended by the application";
  }
  return "the web process ended";
}

// The new page hears events once it listens again, as a page that opens for the first time.
void ReloadPage(AppWindow& w) {
  w.listening.clear();
  webkit_web_view_load_uri(w.view, w.start_url.c_str());
}

void OnEndedMessageResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  w->ended_message = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == kReloadResponse && w->view && !g_app->closing) {
    std::cerr << "[window] " << w->label << ": reloading the interface on request" << std::endl;
    ReloadPage(*w);
  }
}

void ActOnHang(AppWindow& w, HangWatch::Action action);

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  const char* why = TerminationText(reason);
  ActOnHang(*w, w->hang.Ended());
  bool hung = w->reload_after_end;
  w->reload_after_end = false;
  // The hung page's process was ended so that the page comes back: that end is ours, and
  // no failure to count.
  if (hung && !g_app->closing && reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    std::cerr << "[window] " << w->label << ": " << why << "; reloading the interface" << std::endl;
    ReloadPage(*w);
    return;
  }
  // Any other end the application asked for is no failure of the page.
  if (g_app->closing || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    std::cerr << "[window] " << w->label << ": " << why << std::endl;
    return;
  }
  gint64 now = g_get_monotonic_time();
  bool again = w->web_process_ended != 0 && now - w->web_process_ended < kReloadAgainWithin;
  w->web_process_ended = now;
  if (!again) {
    std::cerr << "[window] " << w->label << ": " << why << "; reloading the interface" << std::endl;
    ReloadPage(*w);
    return;
  }
  std::cerr << "[window] " << w->label << ": " << why << " again within a minute; asking before a reload" << std::endl;
  if (w->ended_message || !w->window) return;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "The window stopped working");
  gtk_window_set_title(GTK_WINDOW(dialog), "Velarion: the window stopped working");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Its display process ended twice within a minute (%s). The server and "
                                           "your sessions are not affected. Reload the interface to go on.",
                                           why);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Reload", kReloadResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kReloadResponse);
  g_signal_connect(dialog, "response", G_CALLBACK(OnEndedMessageResponse), w);
  w->ended_message = dialog;
  gtk_widget_show_all(dialog);
}

// A web process that runs a script without end, or is stopped, never ends: it only stops
// answering. After a while the window says so and offers Wait or Reload (the default);
// Reload ends the process, and its end loads the page again as after a crash.
constexpr int kWaitResponse = 2;

struct ProbeOut {
  AppWindow* w;
  uint64_t id;
};

void OnProbeAnswer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeOut> probe(static_cast<ProbeOut*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  ActOnHang(*probe->w, probe->w->hang.ProbeAnswered(probe->id, value != nullptr));
}

// Each tick: a probe out too long makes the page silent, a due offer is made, and the next
// probe goes when none is on its way. The probe does nothing in the page; its answer is all
// that counts.
gboolean OnHangTick(gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  bool silent = w->hang.OfferDue().has_value();
  HangWatch::Action action = w->hang.Tick();
  if (!silent && w->hang.OfferDue()) {
    std::cerr << "[window] " << w->label << ": the page has not answered the window for 3 s" << std::endl;
  }
  ActOnHang(*w, action);
  if (!w->view) return G_SOURCE_CONTINUE;
  if (auto id = w->hang.StartProbe()) {
    webkit_web_view_evaluate_javascript(w->view, "0", -1, nullptr, nullptr, nullptr, OnProbeAnswer,
                                        new ProbeOut{w, *id});
  }
  return G_SOURCE_CONTINUE;
}

void CloseHangOffer(AppWindow& w) {
  if (!w.hang_offer) return;
  GtkWidget* offer = w.hang_offer;
  w.hang_offer = nullptr;
  gtk_widget_destroy(offer);
}

void OnHangOfferResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  w->hang_offer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the message is waiting.
  bool reload = response == kReloadResponse;
  std::cerr << "[window] " << w->label << ": " << (reload ? "reload" : "wait") << " chosen" << std::endl;
  ActOnHang(*w, w->hang.Chosen(reload ? HangWatch::Choice::kReload : HangWatch::Choice::kWait));
}

void ShowHangOffer(AppWindow& w) {
  if (w.hang_offer || !w.window || !w.view || g_app->closing) return;
  std::cerr << "[window] " << w.label << ": the page has not answered for about 10 s; offering a reload" << std::endl;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "The window is not responding");
  gtk_window_set_title(GTK_WINDOW(dialog), "Velarion: the window is not responding");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Its page has not answered for 10 seconds. The server and your sessions "
                                           "are not affected. Wait for it, or reload the interface to go on.");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Wait", kWaitResponse);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Reload", kReloadResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kReloadResponse);
  g_signal_connect(dialog, "response", G_CALLBACK(OnHangOfferResponse), &w);
  w.hang_offer = dialog;
  gtk_widget_show_all(dialog);
  // Enter reloads: the default button holds the focus, not the first one.
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kReloadResponse));
  gtk_window_present(GTK_WINDOW(dialog));
}

void ReloadHungPage(AppWindow& w) {
  if (!w.view || g_app->closing) return;
  std::cerr << "[window] " << w.label << ": ending the web process that does not answer" << std::endl;
  w.reload_after_end = true;
  webkit_web_view_terminate_web_process(w.view);
}

void ActOnHang(AppWindow& w, HangWatch::Action action) {
  switch (action) {
    case HangWatch::Action::kNothing:
      break;
    case HangWatch::Action::kOffer:
      ShowHangOffer(w);
      break;
    case HangWatch::Action::kWithdraw:
      if (w.hang_offer) std::cerr << "[window] " << w.label << ": the page answers again" << std::endl;
      CloseHangOffer(w);
      break;
    case HangWatch::Action::kReload:
      ReloadHungPage(w);
      break;
  }
}

void OnResponsiveChanged(GObject* view, GParamSpec*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  bool answering = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view));
  std::cerr << "[window] " << w->label << ": the web process " << (answering ? "answers" : "does not answer")
            << std::endl;
  ActOnHang(*w, w->hang.Answering(answering));
}

// ---- windows --------------------------------------------------------------------------

void SetDefaultIcon(const ac::AppContext& context) {
  if (!context.default_window_icon) return;
  GBytes* bytes = g_bytes_new_static(context.default_window_icon->data(), context.default_window_icon->size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ac::kWindowIconSize,
                                              ac::kWindowIconSize, ac::kWindowIconSize * 4);
  g_bytes_unref(bytes);
  GList* list = g_list_append(nullptr, icon);
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
  g_object_unref(icon);
}

// The theme's background, painted by the X server from the moment the window is mapped and
// by GTK after it, so no light frame shows before the page's first paint.
constexpr GdkRGBA kThemeBackground = {0x0d / 255.0, 0x0c / 255.0, 0x0b / 255.0, 1};
constexpr const char* kThemedClass = "velarion-themed";

void InstallThemeStyle() {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window.") + kThemedClass + " { background-color: #0d0c0b; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void OnRealizeThemed(GtkWidget* window, gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gtk_widget_get_window(window), &kThemeBackground);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean DestroyLater(gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

void HideWindow(AppWindow& w, bool asked_by_its_page) {
  if (!w.window) return;
  gtk_widget_hide(w.window);
  if (!w.on_demand) return;
  GtkWidget* window = w.window;
  w.window = nullptr;
  w.view = nullptr;
  w.held.clear();
  w.listening.clear();
  // The messages, if any, go with their window.
  w.ended_message = nullptr;
  w.hang_offer = nullptr;
  w.hang.Ended();
  w.reload_after_end = false;
  if (w.hang_tick) g_source_remove(w.hang_tick);
  w.hang_tick = 0;
  // A page that hid itself is left a few seconds to take its answer and act on it (a loaded
  // machine runs its script late): its web process ends with the view. Otherwise the answer
  // of whoever asked is on its way before the next idle.
  if (asked_by_its_page) {
    g_timeout_add_seconds(3, DestroyLater, window);
  } else {
    g_idle_add(DestroyLater, window);
  }
}

void OpenWindow(AppWindow& w) {
  if (w.window) return;
  WindowApp& app = *g_app;
  const ac::WindowConfig& config = *w.config;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.window = window;
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  } else {
    gtk_style_context_add_class(gtk_widget_get_style_context(window), kThemedClass);
    g_signal_connect(window, "realize", G_CALLBACK(OnRealizeThemed), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"velarion://app/*", nullptr, nullptr};
  if (app.dev_server) allow[1] = "http://localhost:5173/*";
  WebKitUserScript* script =
      webkit_user_script_new(TopFrameScript(app.capability).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velarion", G_CALLBACK(OnScriptMessage), &w);

  // Under automation the main window's view is the one the WebDriver session drives, and
  // WebKit hands a session only a view made for it.
  gboolean automated = app.automation && config.label == ac::kMainWindow;
  // WebKit's default lets pages autoplay only without sound, and a press in the page does not
  // reach the Strudel frame's audio: the frame's music would stay silent until a press inside
  // the frame itself. Our pages play sound only for what the user asked for.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "is-controlled-by-automation",
                              automated, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  w.view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // WebKit composites with GL. On Mesa's software rasteriser (no GPU, as on a server or
  // under Xvfb) that doubled the web process's memory and now and then crashed it inside
  // the rasteriser; our pages paint quickly enough without it.
  if (app.software_gl) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Voice input records the microphone (WebKit has no speech recogniser of its own), and
  // WebKitGTK ships with MediaRecorder switched off.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(feature);
    // The mock capture devices of a test run would skip the permission request, and with
    // it our own decision.
    if (id == "MediaRecorderEnabled" || id == "MediaRecorderEnabledWebM" ||
        (app.automation && id == "MockCaptureDevicesPromptEnabled")) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
  if (app.automation) {
    // No sound card in a test run: capture gives WebKit's generated tone instead, and the
    // pages' console (policy refusals, uncaught errors) goes to standard output.
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  if (config.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  } else {
    webkit_web_view_set_background_color(w.view, &kThemeBackground);
  }
  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view_widget, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(view_widget, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
  g_signal_connect(view_widget, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &w);
  g_signal_connect(view_widget, "notify::is-web-process-responsive", G_CALLBACK(OnResponsiveChanged), &w);
  w.hang_tick = g_timeout_add_seconds(kHangTickSeconds, OnHangTick, &w);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), &w);
  webkit_web_view_load_uri(w.view, w.start_url.c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show(view_widget);
  }
}

void AddWindow(WindowApp& app, const ac::WindowConfig& config, const std::string& start_url) {
  auto w = std::make_unique<AppWindow>();
  w->label = config.label;
  w->config = &config;
  w->start_url = start_url;
  w->on_demand = !config.visible;
  app.windows.push_back(std::move(w));
  if (!app.windows.back()->on_demand) OpenWindow(*app.windows.back());
}

// The session WebKitWebDriver starts drives the main window as it is; it opens no other.
WebKitWebView* OnAutomationView(WebKitAutomationSession*, gpointer) {
  AppWindow* main = FindWindow(*g_app, ac::kMainWindow);
  return main ? main->view : nullptr;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velarion_app");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationView), nullptr);
}

}  // namespace

int RunWindowed(Shell& shell, const ac::AppContext& context, int& argc, char**& argv, const WindowOptions& options) {
  std::vector<std::string> saved_argv(argv, argv + argc);
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "velarion_app: cannot open a display; set DISPLAY or run with --headless" << std::endl;
    return 101;
  }
  static WindowApp app;
  g_app = &app;
  app.shell = &shell;
  app.context = &context;
  app.dev_server = options.dev_server;
  app.automation = options.automation;
  app.software_gl = system::SoftwareGlOnly(shell.env());
  app.capability = RandomToken();
  app.argv = std::move(saved_argv);
  shell.Start();
  AddBuiltins(app);

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, OnSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(OnAutomationStarted), nullptr);
  }
  SetDefaultIcon(context);

  std::string base = options.dev_server ? std::string(ac::kDevServerUrl) + "/" : std::string(ac::kLocalOrigin) + "/";
  InstallThemeStyle();
  for (const ac::WindowConfig& config : context.windows) AddWindow(app, config, base + config.url);

  g_unix_signal_add(SIGINT, OnSignal, &app);
  g_unix_signal_add(SIGTERM, OnSignal, &app);
  if (options.commands_on_stdin) ServeStdin(&app);

  gtk_main();
  return 0;
}

}  // namespace velarion::desktop
