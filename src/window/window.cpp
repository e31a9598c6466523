/*
 * Runs the desktop window: a GTK window around one WebKit view, whose page is loaded through one
 * custom URI scheme and calls the application's commands through another. run_window builds the
 * shared Window, start sets up the web context, and create_view makes the window either at once or
 * when an automation session asks for it. A command passes from serve_command to the plugin host,
 * and its reply joins the same queue as emitted events, which drain empties on the main thread so
 * that the page receives them in order. The queue's input side is locked because events come from
 * any thread, while the GTK and WebKit objects belong to the main thread. GTK must be initialised,
 * as open_display does, before run_window is called.
 */
#include "window/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/exit_path.h"
#include "base/json/record.h"
#include "base/log.h"
#include "platform/window_control.h"
#include "shell/dispatch.h"
#include "window/gtk_dialogs.h"
#include "window/plugin_host.h"

// Last: Xlib defines Status as a macro, and our headers use the name.
#include <gdk/gdkx.h>
#undef Status

namespace kestro::window {

using platform::WindowAction;
using platform::WindowControl;
using platform::WindowFacts;
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::window";
constexpr std::string_view kAutomationName = "kestro";

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
// Adopts a reference the caller already owns and adds none, so wrap only what a call hands over;
// wrapping a borrowed pointer would release it once too often.
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// GLib and WebKit getters may return null, which a string_view must not be built from. The view
// borrows the text, so it may not outlive the string behind it.
std::string_view text_or_empty(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// Answers a scheme request with `body`; takes the headers' ownership.
void finish_request(WebKitURISchemeRequest* request, guint status, std::string_view content_type, std::string body,
                    SoupMessageHeaders* headers) {
  const gsize size = body.size();
  // The bytes object owns a copy, because WebKit reads the stream after this function has returned
  // and `body` is gone. An empty body gives a null pointer with size 0, which GBytes accepts.
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes, so this one can go now.
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Builds a fresh set on every call, since finish_request gives each set away with its response.
// The page and command schemes differ, so the page can read an answer only with these CORS
// headers, and no-store keeps a result from being served again for a later call.
SoupMessageHeaders* command_headers() {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(kOwnOrigin).c_str());
  soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_append(h, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  return h;
}

// A command's body, read no further than kMaxCommandBodyBytes: a longer one
// is refused once it passes that.
Result<std::string> read_body(WebKitURISchemeRequest* request) {
  // A request without a body has no stream and counts as an empty body, not as a failure.
  GRef<GInputStream> in(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!in) return body;
  char chunk[16384];
  for (;;) {
    const gssize n = g_input_stream_read(in.get(), chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    // `body` never grows past the limit, so the subtraction cannot wrap below zero. With 10 bytes
    // of room left, a chunk of 10 is still appended and one of 11 is refused before it is stored.
    if (static_cast<std::size_t>(n) > kMaxCommandBodyBytes - body.size()) {
      // Shifting right by 20 turns bytes into whole MiB: 1048576 becomes 1.
      return fail(fmt::format("the command's arguments are larger than {} MiB", kMaxCommandBodyBytes >> 20));
    }
    body.append(chunk, static_cast<std::size_t>(n));
  }
  return body;
}

// Turns "save%20all" into "save all". GLib returns null for a malformed escape such as "%zz", and
// then the text is used as it was sent.
std::string percent_decoded(std::string_view s) {
  GText decoded(g_uri_unescape_string(std::string(s).c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : std::string(s);
}

// The window, its web view and the ordered queue of what goes to the page.
class Window final : public shell::EventSink, public WindowControl, public std::enable_shared_from_this<Window> {
 public:
  // The context is kept by reference and must outlive the window; options and services are copied.
  // The plugin host receives `this` while the window is still being built, when window_ is null, a
  // state that act and facts both check for.
  Window(shell::AppHandle app, const app_config::AppContext& context, const WindowOptions& options,
         const WindowServices& services)
      : app_(std::move(app)),
        context_(context),
        options_(options),
        services_(services),
        plugins_(context.access,
                 plugins::PluginServices{this, services.dialogs, services.notifier, services.launcher}) {}

  bool start();
  WebKitWebView* create_view();

  // EventSink: any thread.
  void emit(std::string_view event, const json::Value& payload) override {
    // Dumping the name as JSON gives a quoted and escaped script literal: event "tick" with
    // payload 3 becomes F("tick",3); where F stands for kEventFunction. The closing semicolon lets
    // drain join several calls into one script.
    std::string call = fmt::format("{}({},{});", kEventFunction, json::Value(event).dump(), payload.dump());
    push(Item{std::move(call)});
  }

  // WindowControl: main thread.
  void act(WindowAction action) override;
  WindowFacts facts() const override;

 private:
  struct Answer {
    WebKitURISchemeRequest* request;  // one reference, given up when finished
    shell::Reply reply;
  };
  // Holds either a script call for an event or the answer to a command. Both share one queue
  // because two separate ones would lose the order between them.
  struct Item {
    std::variant<std::string, Answer> what;
  };

  void push(Item item);
  void drain();
  void finish(Answer& answer);

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_command_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  void serve_page(WebKitURISchemeRequest* request);
  void serve_command(WebKitURISchemeRequest* request);
  void close_requested();
  void page_asks(std::string_view what);

  shell::AppHandle app_;
  const app_config::AppContext& context_;
  WindowOptions options_;
  WindowServices services_;
  plugins::PluginHost plugins_;
  WebKitWebContext* web_context_ = nullptr;
  // This and view_ stay null until create_view runs, which under automation may be long after
  // start.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  std::mutex mu_;
  std::deque<Item> incoming_;  // under mu_
  bool scheduled_ = false;     // under mu_
  // Main thread only.
  std::deque<Item> pending_;
  // Scripts handed to WebKit whose completion callback has not run yet; while it is above zero, no
  // answer leaves the queue.
  int evaluations_in_flight_ = 0;
  // The last state GDK reported, kept for the flags that facts reads from it.
  GdkWindowState state_ = GdkWindowState(0);
  // The last press of the first button on the page, while it is held: a
  // move of the window begins from it.
  struct Press {
    guint32 time = 0;
    int root_x = 0;
    int root_y = 0;
  };
  std::optional<Press> held_;
};

// May run on any thread. The first push posts a drain and sets scheduled_; pushes that follow
// before that drain runs only add their item, so a burst of 100 events posts one drain and not
// 100.
void Window::push(Item item) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(item));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) {
    // A weak pointer, so that a drain still waiting in the main loop neither keeps the window
    // alive nor touches one that is gone.
    std::weak_ptr<Window> weak = weak_from_this();
    post_to_main_thread([weak] {
      if (auto self = weak.lock()) self->drain();
    });
  }
}

// Events go to the page in batches of one script each; an answer waits until
// every event emitted before it has been evaluated, so a page sees a call's
// events before its answer.
void Window::drain() {
  {
    // Items move over under the lock, but scripts and answers are handled after it is released, so
    // threads that emit never wait for WebKit. Clearing scheduled_ in the same locked step
    // matters: a push that comes later posts a new drain, and no item is left behind.
    std::lock_guard lock(mu_);
    for (Item& item : incoming_) pending_.push_back(std::move(item));
    incoming_.clear();
    scheduled_ = false;
  }
  while (!pending_.empty()) {
    // Take a queue of e1, e2, A, e3. The first pass joins e1 and e2 into one script, then stops at
    // answer A because that script is in flight. Its callback brings the count to 0 and drains
    // again, which finishes A and then sends e3.
    if (auto* answer = std::get_if<Answer>(&pending_.front().what)) {
      // Leaves the answer at the front, so everything behind it waits too and the order holds.
      if (evaluations_in_flight_ > 0) return;  // the evaluation's end drains again
      finish(*answer);
      pending_.pop_front();
      continue;
    }
    std::string script;
    while (!pending_.empty() && std::holds_alternative<std::string>(pending_.front().what)) {
      script += std::get<std::string>(pending_.front().what);
      pending_.pop_front();
    }
    // The batch is dropped, not kept for a later page, and the loop goes on so that answers behind
    // it are still finished.
    if (view_ == nullptr) continue;  // no page to tell
    // A page that has not defined the function yet skips the batch instead of raising a script
    // error. The calls are passed as an argument, so braces in their JSON are not taken for format
    // fields.
    script = fmt::format("if (typeof {0} === 'function') {{ {1} }}", kEventFunction, script);
    ++evaluations_in_flight_;
    // The callback receives only a raw pointer, so the weak pointer lives on the heap, and the
    // callback's unique_ptr frees it even when the window is gone.
    auto* weak = new std::weak_ptr<Window>(weak_from_this());
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::weak_ptr<Window>> weak_self(static_cast<std::weak_ptr<Window>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            log::warn(kLogTarget, "[window] events not delivered: {}", error->message);
            g_error_free(error);
          }
          if (auto self = weak_self->lock()) {
            // Counted down after a failed evaluation as well; otherwise the answers behind it
            // would wait forever.
            --self->evaluations_in_flight_;
            self->drain();
          }
        },
        weak);
  }
}

// A successful reply is sent as JSON with status 200, an error as a JSON string with status 400,
// so the page can parse both in the same way. Runs once for each answer, as it gives up the
// reference that serve_command took.
void Window::finish(Answer& answer) {
  if (answer.reply) {
    finish_request(answer.request, 200, "application/json", answer.reply->dump(), command_headers());
  } else {
    finish_request(answer.request, 400, "application/json", json::Value(answer.reply.error().message).dump(),
                   command_headers());
  }
  g_object_unref(answer.request);
  answer.request = nullptr;
}

void Window::serve_page(WebKitURISchemeRequest* request) {
  GText host;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    // The host belongs to the parsed URI and dies with it, hence the copy. An address that does
    // not parse leaves `host` null and so ends in the 404 below.
    host.reset(g_strdup(g_uri_get_host(uri)));
    g_uri_unref(uri);
  }
  if (text_or_empty(host.get()) != "localhost") {
    finish_request(request, 404, "text/plain; charset=utf-8", "not found",
                   soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    return;
  }
  // The path as sent: serve_front_end does the decoding.
  std::string path;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    path = text_or_empty(g_uri_get_path(uri));
    g_uri_unref(uri);
  }
  auto file = app_config::serve_front_end(context_.assets, context_.content_security_policy, path);
  if (!file) {
    // A file that cannot be served fails the load with a GLib error instead of an HTTP status. The
    // error created here stays ours to free after the call.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Added only when the served file comes with a policy.
  if (file->policy) soup_message_headers_append(headers, "Content-Security-Policy", file->policy->c_str());
  finish_request(request, 200, file->content_type, std::move(file->body), headers);
}

// Checks run in a fixed order: origin and view, method, body size, then JSON. Each failure
// finishes the request at once with its own status; only a request that passes them all reaches
// the plugins and is answered later through the queue.
void Window::serve_command(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const std::string_view origin = text_or_empty(in != nullptr ? soup_message_headers_get_one(in, "Origin") : nullptr);
  const std::string_view method = text_or_empty(webkit_uri_scheme_request_get_http_method(request));
  std::string_view path = text_or_empty(webkit_uri_scheme_request_get_path(request));
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string command = percent_decoded(path);

  // Checked before anything else: WebKit sends a custom scheme's request
  // from any page, so CORS alone would only hide the answer.
  if (!command_origin_allowed(origin) || webkit_uri_scheme_request_get_web_view(request) != view_) {
    log::warn(kLogTarget, "[window] refused the command {} from origin {}", command,
              origin.empty() ? std::string_view("(none)") : origin);
    // This refusal carries no CORS headers, unlike the later ones, so a page of another origin
    // cannot read it.
    finish_request(request, 403, "application/json", json::Value("origin not allowed").dump(),
                   soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    return;
  }
  // The browser's preflight: it needs the CORS headers but no body, and must not run the command.
  if (method == "OPTIONS") {
    finish_request(request, 204, "text/plain", "", command_headers());
    return;
  }
  if (method != "POST") {
    finish_request(request, 405, "application/json", json::Value("commands are sent with POST").dump(),
                   command_headers());
    return;
  }
  const Result<std::string> body = read_body(request);
  if (!body) {
    log::warn(kLogTarget, "[window] refused the command {}: {}", command, body.error().message);
    finish_request(request, 413, "application/json", json::Value(body.error().message).dump(), command_headers());
    return;
  }
  // A command sent without a body gets an empty object, so a call with no arguments need not send
  // "{}".
  json::Value payload = json::Object{};
  if (!body->empty()) {
    auto parsed = json::parse(*body);
    if (!parsed) {
      finish_request(request, 400, "application/json",
                     json::Value("the arguments are not valid JSON: " + parsed.error().message).dump(),
                     command_headers());
      return;
    }
    payload = std::move(*parsed);
  }
  // WebKit's own reference may end when this handler returns, while the reply can come much later.
  // The extra one keeps the request usable until finish has answered it.
  g_object_ref(request);
  std::weak_ptr<Window> weak = weak_from_this();
  const std::string_view label = context_.window.label;
  const app_config::Caller caller{
      label, label, {origin == kOwnOrigin, std::string(text_or_empty(webkit_web_view_get_uri(view_)))}};
  // The reply callback only queues, so it may run on any thread, and the request itself is
  // finished on the main thread. Events the command emitted before replying are already in the
  // queue ahead of its answer.
  plugins_.deliver(app_, caller, shell::Invocation{command, std::move(payload), [weak, request](shell::Reply reply) {
                                                     if (auto self = weak.lock()) {
                                                       self->push(Item{Answer{request, std::move(reply)}});
                                                     }
                                                   }});
}

// The slash is part of the prefix so that a longer host cannot match: with O as the own origin,
// "O/a" and plain "O" pass, but "O.example" does not.
bool navigation_allowed(std::string_view uri) {
  return uri.starts_with(std::string(kOwnOrigin) + "/") || uri == kOwnOrigin || uri == "about:blank";
}

// Keeps the view on the front end. TRUE tells WebKit that the decision has been made here; FALSE
// leaves it to WebKit.
gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri(text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
  // Only navigation inside the view can pass. A request for a new window is ignored even for the
  // front end's own addresses, so the application keeps to its one window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view stays where it is; a web link is then handed to the default browser, while other
  // schemes are only logged.
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    if (Status opened = static_cast<Window*>(self)->services_.launcher->open(uri); !opened) {
      log::warn(kLogTarget, "[window] cannot open {} in the default browser: {}", uri, opened.error().message);
    } else {
      log::info(kLogTarget, "[window] opened {} in the default browser", uri);
    }
  } else {
    log::warn(kLogTarget, "[window] refused to leave the front end for {}", uri);
  }
  return TRUE;
}

void Window::act(WindowAction action) {
  // Under automation a plugin can ask before the window exists; the request is then dropped.
  if (window_ == nullptr) return;
  GtkWindow* win = GTK_WINDOW(window_);
  switch (action) {
    case WindowAction::kClose:
      // As the window manager's close does: the exit path, once the page
      // has its answer.
      post_to_main_thread([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close_requested();
      });
      break;
    case WindowAction::kMinimize:
      gtk_window_iconify(win);
      break;
    case WindowAction::kMaximize:
      gtk_window_maximize(win);
      break;
    case WindowAction::kUnmaximize:
      gtk_window_unmaximize(win);
      break;
    case WindowAction::kHide:
      gtk_widget_hide(window_);
      break;
    case WindowAction::kShow:
      gtk_widget_show(window_);
      break;
    case WindowAction::kFocus:
      // Goes through the shared function because gaining the focus may need a timestamp from the X
      // server.
      focus_main_window();
      break;
    case WindowAction::kRestore:
      gtk_window_deiconify(win);
      break;
  }
}

// Takes a snapshot of the window on the main thread. Before the window exists it returns the
// defaults of WindowFacts.
WindowFacts Window::facts() const {
  WindowFacts f;
  if (window_ == nullptr) return f;
  GtkWindow* win = GTK_WINDOW(window_);
  // Null until the window is realized; the sizes and positions then keep their defaults.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  f.visible = gtk_widget_get_visible(window_) != FALSE;
  f.focused = gtk_window_is_active(win) != FALSE;
  f.maximized = gtk_window_is_maximized(win) != FALSE;
  // GTK 3 has no getters for these three flags, so they come from the state that on_window_state
  // stored.
  f.minimized = (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  f.fullscreen = (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  f.always_on_top = (state_ & GDK_WINDOW_STATE_ABOVE) != 0;
  f.decorated = gtk_window_get_decorated(win) != FALSE;
  f.resizable = gtk_window_get_resizable(win) != FALSE;
  f.closable = gtk_window_get_deletable(win) != FALSE;
  f.minimizable = true;
  f.enabled = gtk_widget_get_sensitive(window_) != FALSE;
  // GDK measures in logical pixels, and the facts are given in device pixels: at scale 2, a width
  // of 800 is reported as 1600.
  const int scale = gtk_widget_get_scale_factor(window_);
  f.scale_factor = scale;
  if (gdk != nullptr) {
    // The outer values include the window manager's frame, the inner ones cover only the window's
    // own area. Without decorations the two can be equal.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    f.inner_x = x * scale;
    f.inner_y = y * scale;
    f.inner_width = gdk_window_get_width(gdk) * scale;
    f.inner_height = gdk_window_get_height(gdk) * scale;
    f.outer_x = frame.x * scale;
    f.outer_y = frame.y * scale;
    f.outer_width = frame.width * scale;
    f.outer_height = frame.height * scale;
  }
  f.title = text_or_empty(gtk_window_get_title(win));
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme_name, nullptr);
  // Some themes are dark by name, so "Adwaita-dark" counts as dark even when the preference for
  // dark is off.
  const bool dark_theme = theme_name != nullptr && g_str_has_suffix(theme_name, "-dark");
  g_free(theme_name);
  f.theme = dark || dark_theme ? "dark" : "light";
  return f;
}

// Remembers where and when the first button went down, for page_asks to start a move from. GDK
// reports a double click as an extra event type after the second press; it matches neither branch,
// so the stored press stays.
gboolean Window::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (event->type == GDK_BUTTON_PRESS) {
    w->held_ = Press{event->time, static_cast<int>(event->x_root), static_cast<int>(event->y_root)};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    w->held_.reset();
  }
  return FALSE;  // the page gets every press
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<Window*>(self)->state_ = event->new_window_state;
  // FALSE lets GTK's own handling of the state change go on.
  return FALSE;
}

void Window::on_window_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are ignored rather than converted.
  if (!jsc_value_is_string(value)) return;
  GText text(jsc_value_to_string(value));
  static_cast<Window*>(self)->page_asks(text_or_empty(text.get()));
}

// The frameless window's own handling of its drag region: the page says
// where the first button went down; the move begins from that press.
void Window::page_asks(std::string_view what) {
  // The address is checked at the time of the message, so a view showing something other than the
  // front end cannot move or resize the window. A missing address reads as empty and is refused.
  if (window_ == nullptr || !navigation_allowed(text_or_empty(webkit_web_view_get_uri(view_)))) return;
  GtkWindow* win = GTK_WINDOW(window_);
  if (what == "drag") {
    if (!held_) return;  // already released: nothing to move
    // The window manager needs the original press, with its screen position and time, to take over
    // the pointer; the current position would make the window jump.
    gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, held_->root_x, held_->root_y, held_->time);
    // The window manager now holds the pointer and the release may never reach the view. Without
    // the reset, a later "drag" could start from this old press.
    held_.reset();
  } else if (what == "toggle-maximize") {
    // A window set to a fixed size must not grow through the page's request either.
    if (!gtk_window_get_resizable(win)) return;
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  }
}

// The single way out for the window manager's close, the page's own close and the close action. It
// does not destroy the window but leaves the shutdown to the exit path.
void Window::close_requested() {
  log::info(kLogTarget, "[window] close requested");
  backend::run_exit_path(app_);
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Window*>(self)->close_requested();
  // TRUE stops GTK from destroying the window, which would otherwise vanish before the exit path
  // had run.
  return TRUE;
}

void Window::on_view_close(WebKitWebView*, gpointer self) { static_cast<Window*>(self)->close_requested(); }

void Window::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Window*>(self)->serve_page(request);
}

void Window::on_command_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Window*>(self)->serve_command(request);
}

WebKitWebView* Window::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Window*>(self)->create_view();
}

void Window::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  log::info(kLogTarget, "[window] automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kAutomationName).c_str());
  const auto& v = static_cast<Window*>(self)->context_.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  // The session keeps its own reference to the info.
  webkit_application_info_unref(info);
  // The window is made only when the session asks for a view, and the view that create_view
  // returns is the one it then controls.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// The web context: website data under the local application data folder,
// our two schemes, automation when asked for.
bool Window::start() {
  std::string data_dir;
  std::string cache_dir;
  if (auto local = app_.local_data_dir()) {
    data_dir = (*local / "webview").string();
    cache_dir = (*local / "webview-cache").string();
  } else {
    log::error(kLogTarget, "[window] no local data folder: {}", local.error().message);
    // Without a data folder there is nowhere to keep website data, so the start fails and
    // run_window returns 1.
    return false;
  }
  // The directories are given at construction because they cannot be changed afterwards.
  GRef<WebKitWebsiteDataManager> data(
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                               data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr)));
  web_context_ = webkit_web_context_new_with_website_data_manager(data.get());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Both schemes are registered before any view exists, so the first load already finds its
  // handler. The raw `this` stays valid during the main loop because run_window holds the window.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(), on_page_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kCommandScheme).c_str(), on_command_request, this,
                                         nullptr);
  // Marked secure, the schemes count as a secure context as https does; marked for CORS, requests
  // from the page's scheme to the command scheme are allowed to go through the CORS checks.
  for (std::string_view scheme : {kPageScheme, kCommandScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  }
  // No window is opened here: success means only that the context is ready, and create_view runs
  // when a session asks.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    log::info(kLogTarget, "[window] waiting for the automation session to ask for the window");
    return true;
  }
  return create_view() != nullptr;
}

// Makes the window "main" once; later calls give the same web view.
WebKitWebView* Window::create_view() {
  // A session may ask for a view more than once; building again would open a second window and
  // connect its signals again.
  if (view_ != nullptr) return view_;
  const app_config::WindowSettings& s = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, std::string(s.title).c_str());
  gtk_window_set_role(win, std::string(s.label).c_str());
  gtk_window_set_default_size(win, s.width, s.height);
  GdkGeometry limits{};
  limits.min_width = s.min_width;
  limits.min_height = s.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(win, s.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(win, s.resizable ? TRUE : FALSE);
  if (s.transparent) {
    // The visual has to be set before the window is realized, which happens in gtk_widget_show_all
    // below.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
    } else {
      log::warn(kLogTarget, "[window] the screen has no RGBA visual; the window is opaque");
    }
    // Stops GTK from painting the theme's background, which would cover the transparency.
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  // The pixbuf points at the context's bytes without copying them, so they must stay in place
  // while the icon is in use. Each pixel takes 4 bytes, RGBA, so a side of 32 would give rows of
  // 128 bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, app_config::kIconSize,
                                             app_config::kIconSize, app_config::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(win, icon);
  g_object_unref(icon);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(kWindowMessageHandler);
  // The name is both the handler the page posts to and the detail of the signal, so the two must
  // match. Both are set up before the view exists, and no early message is missed.
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_window_message), this);
  // The context and content manager are passed at construction, as a view cannot change them
  // later. A view not marked as controlled by automation would not serve a session.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference from here on.
  g_object_unref(content);
  if (s.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Set before the page loads, so events emitted during the load already have a sink.
  // shared_from_this needs a window owned by a shared_ptr, which is why this cannot be done in the
  // constructor.
  app_.set_window_sink(shared_from_this());
  const std::string start = fmt::format("{}/{}", kOwnOrigin, s.url);
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  log::info(kLogTarget, "[window] {} opened", s.label);
  return view_;
}

}  // namespace

// Reports a missing display as false, where gtk_init would end the process.
bool open_display() { return gtk_init_check(nullptr, nullptr) != FALSE; }

// May be called from any thread. The priority is above the usual idle one, so posted work is not
// held back by redrawing. The function is moved to the heap because it must outlive this call.
void post_to_main_thread(std::function<void()> fn) {
  // An idle source, never a direct call: the function runs on the main loop
  // even when posted from the main thread or before the loop runs, and
  // sources of one priority run in the order they were added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Each posted function runs once; removing the source also calls the second lambda, which
        // deletes it.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// An exact match: a request without an Origin header is refused like one from a foreign page, and
// a longer origin that merely starts the same does not pass.
bool command_origin_allowed(std::string_view origin) { return origin == kOwnOrigin; }

// Returns false when there is no main window yet, and true once the request is made; the window
// manager may still decide otherwise.
bool focus_main_window() {
  GtkWindow* win = find_main_window();
  if (win == nullptr) return false;
  // The window manager gives the focus to a request as recent as the
  // server's clock; an older one may only mark the window as urgent.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  // GTK may run on a display other than X11, where the server's clock cannot be asked. A window
  // not yet realized has no GDK window and takes the plain path too.
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    gtk_window_present_with_time(win, gdk_x11_get_server_time(gdk));
  } else {
    gtk_window_present(win);
  }
  return true;
}

// Only undoes minimizing; it does not ask for the focus, for which focus_main_window is meant.
bool restore_main_window() {
  GtkWindow* win = find_main_window();
  if (win == nullptr) return false;
  gtk_window_deiconify(win);
  return true;
}

// Blocks until the main loop ends. Returns 1 when the window could not be started and 0 after a
// normal run.
int run_window(const shell::AppHandle& app, const app_config::AppContext& context, const WindowOptions& options,
               const WindowServices& services) {
  auto window = std::make_shared<Window>(app, context, options, services);
  if (!window->start()) return 1;
  gtk_main();
  // Takes the window off the application before the local reference ends, so that later events are
  // no longer sent to it.
  app.set_window_sink(nullptr);
  return 0;
}

}  // namespace kestro::window
