#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/language.h"
#include "base/log.h"
#include "base/page_code.h"
#include "platform/glib_owners.h"
#include "shell/bridge_script.h"
#include "shell/desktop_notice.h"
#include "shell/page_files.h"
#include "shell/workers.h"

namespace quorvane {

namespace {

// A refused or unqueued call fails as the service failing does: the page shows its "try again".
const std::string kServerCode(textOf(PageCode::server));

// WebKit's reference-counted boxed types, which are not GObjects.
struct WebKitFree {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};
using UserScript = std::unique_ptr<WebKitUserScript, WebKitFree>;
using MessageReply = std::unique_ptr<WebKitScriptMessageReply, WebKitFree>;

struct CairoFree {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

MessageReply newRef(WebKitScriptMessageReply* reply) {
  return MessageReply(webkit_script_message_reply_ref(reply));
}

// A value that a worker waits for and the main thread (or the shutdown) provides; the first
// answer wins.
template <class T>
class Waiter {
 public:
  void set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(value);
    ready_.notify_all();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  T wait() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

std::string dumpAscii(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void finishRequest(WebKitURISchemeRequest* request, int status, const std::string& type, const glib::Bytes& bytes) {
  glib::Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  glib::Ref<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finishAnswer(WebKitURISchemeRequest* request, const PageAnswer& answer) {
  if (answer.status == 404 || answer.contentType.empty()) {
    static const char kNotFound[] = "not found";
    finishRequest(request, 404, "text/plain; charset=utf-8",
                  glib::Bytes(g_bytes_new_static(kNotFound, sizeof kNotFound - 1)));
    return;
  }
  finishRequest(request, answer.status, answer.contentType,
                glib::Bytes(g_bytes_new(answer.body.data(), answer.body.size())));
}

// Keeps the window on the launcher's own page: only navigation inside the page's address space
// goes ahead.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      std::string_view(uri).starts_with(kPageRoot)) {
    return FALSE;
  }
  // The page opens the web through OpenWeb, which checks the address; a link followed inside the
  // window would hand the bridge to another site.
  logf("ventana: navegación rechazada: %s", uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

struct GtkShell::Impl {
  Impl(ShellOptions o, StartEnvironment s) : options(std::move(o)), start(std::move(s)) {}

  ShellOptions options;
  StartEnvironment start;
  const Ctx root = Context::background();
  std::thread::id mainThread;

  // Main thread only.
  GtkApplication* application = nullptr;  // run() owns it; set while run() runs
  GtkWidget* window = nullptr;            // owned by GTK; null once destroyed
  WebKitWebView* view = nullptr;          // owned by the window; null once destroyed
  bool opened = false;
  bool allowClose = false;
  bool guardRunning = false;
  // The primary button held down on the page, as the window manager needs it to start a move.
  struct Press {
    guint button = 0;
    double xRoot = 0, yRoot = 0;
    guint32 time = 0;
  };
  std::optional<Press> press;

  // Set on the main thread when the window is gone; workers read it to give up early.
  std::atomic<bool> closed{false};
  Workers workers;

  StartGate started;
  // Dialogs still open at shutdown are dismissed.
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> pending;
  uint64_t nextPending = 0;

  bool onMainThread() const { return std::this_thread::get_id() == mainThread; }

  using MainJob = std::move_only_function<void()>;

  // Runs `fn` on the GTK main thread: at once when called there, else from the main loop. The
  // main loop owns `fn` until it has run, and drops it (with whatever it holds) right after.
  static void post(MainJob fn) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<MainJob*>(data))();
          return G_SOURCE_REMOVE;
        },
        new MainJob(std::move(fn)), [](gpointer data) { delete static_cast<MainJob*>(data); });
  }

  // Shows something on the main thread and waits for its answer from a worker; `dismissed` when
  // the window is gone or goes before the answer comes.
  template <class T>
  T askOnMain(const std::function<void(std::shared_ptr<Waiter<T>>)>& show, T dismissed) {
    auto waiter = std::make_shared<Waiter<T>>();
    uint64_t id;
    {
      std::lock_guard lock(mu);
      if (closed.load()) return dismissed;
      id = nextPending++;
      pending[id] = [waiter, dismissed] { waiter->set(dismissed); };
    }
    post([this, waiter, show, dismissed] {
      if (closed.load() || window == nullptr) {
        waiter->set(dismissed);
        return;
      }
      show(waiter);
    });
    // On the main thread itself the answer can only come from its own loop.
    if (onMainThread()) {
      while (!waiter->ready()) g_main_context_iteration(nullptr, TRUE);
    }
    T answer = waiter->wait();
    std::lock_guard lock(mu);
    pending.erase(id);
    return answer;
  }

  void dismissAll() {
    std::map<uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(mu);
      all.swap(pending);
    }
    for (auto& [id, dismiss] : all) dismiss();
  }

  // ---- the page's address space

  void serveScheme(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* rawPath = webkit_uri_scheme_request_get_path(request);
    std::string path = rawPath != nullptr ? rawPath : "/";
    if (!uri.starts_with(kPageRoot)) {
      finishAnswer(request, {});
      return;
    }
    if (const PageFile* file = findPageFile(path)) {
      finishRequest(request, 200, std::string(file->type),
                    glib::Bytes(g_bytes_new_static(file->bytes.data(), file->bytes.size())));
      return;
    }
    if (!options.otherRequests) {
      finishAnswer(request, {});
      return;
    }
    // The picture is fetched on a worker; the request is finished later, on the main thread.
    bool queued = workers.start([this, held = glib::newRef(request), path]() mutable {
      PageAnswer answer = options.otherRequests(root->child(), path);
      post([this, held = std::move(held), answer = std::move(answer)] {
        if (!closed.load()) finishAnswer(held.get(), answer);
      });
    });
    if (!queued) finishAnswer(request, {});
  }

  // ---- the bridge

  bool fromPage() const {
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && std::string_view(uri).starts_with(kPageRoot);
  }

  void onCall(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the launcher's own page may reach the backend. Navigation elsewhere is refused, and a
    // message from any other document is refused here as well.
    if (!fromPage() || options.bridge == nullptr) {
      webkit_script_message_reply_return_error_message(reply, kServerCode.c_str());
      return;
    }
    glib::Text raw(jsc_value_to_string(value));
    std::string body = raw ? raw.get() : "";
    bool queued = workers.start([this, body = std::move(body), js = glib::newRef(jsc_value_get_context(value)),
                                 held = newRef(reply)]() mutable {
      std::string text = dumpAscii(callBridge(body));
      post([this, js = std::move(js), held = std::move(held), text = std::move(text)] {
        if (closed.load()) return;
        glib::Ref<JSCValue> answer(jsc_value_new_string(js.get(), text.c_str()));
        webkit_script_message_reply_return_value(held.get(), answer.get());
      });
    });
    if (!queued) webkit_script_message_reply_return_error_message(reply, kServerCode.c_str());
  }

  // A bridge call's reply body, once the start-up hook has returned.
  Json callBridge(const std::string& body) {
    if (!started.wait()) return Bridge::failed(badRequest());
    return options.bridge->call(std::string_view(body)).body;
  }

  // ---- the window

  void openWindow() {
    opened = true;
    view = newView();
    window = newWindow();
    webkit_web_view_load_uri(view, kPageRoot);
    // The load has started the web process, which took the environment with it.
    start.end();
    gtk_widget_show_all(window);
    started.runHook(workers, options.hooks.startup, root);
    trimLater();
  }

  // Start-up (GTK, WebKit's set-up, the first bridge calls) leaves freed memory behind in the
  // heaps, which malloc keeps for later; handed back once the page has settled, the launcher rests
  // about 2 MB smaller. Needs nothing of the shell, so it may fire after the window is gone.
  static void trimLater() {
    constexpr guint kSettleSeconds = 10;
    g_timeout_add_seconds_full(
        G_PRIORITY_LOW, kSettleSeconds,
        [](gpointer) -> gboolean {
          malloc_trim(0);
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }

  // An ephemeral context (nothing of the page is kept on disk) that answers the page's address
  // space from serveScheme.
  glib::Ref<WebKitWebContext> newWebContext() {
    glib::Ref<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    // One page that never navigates: no back-forward cache, and no memory cache of pages and
    // decoded pictures past what the page shows. At rest right after the start it changes nothing
    // measurable (within 2 MB); the covers of games looked at before are not kept for later.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context.get(), "quorvane",
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serveScheme(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "quorvane");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorvane");
    return context;
  }

  // The bridge script, put in before the page's own scripts, and the message handler it calls.
  glib::Ref<WebKitUserContentManager> newContentManager() {
    glib::Ref<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::string source(webkitBridgeScript());
    UserScript script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    g_signal_connect(content.get(), "script-message-with-reply-received::quorvane",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->onCall(value, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kMessageHandler, nullptr);
    g_signal_connect(content.get(), "script-message-received::quorvaneWindow",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
                       static_cast<Impl*>(self)->onWindowMessage(webkit_javascript_result_get_js_value(message));
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content.get(), kWindowHandler);
    return content;
  }

  // The drag rules of the page's own style sheets, which the page cannot read back itself.
  // ---- window drag regions

  void onButton(const GdkEventButton* event) {
    if (event->button != GDK_BUTTON_PRIMARY) return;
    if (event->type == GDK_BUTTON_PRESS) {
      press = Press{event->button, event->x_root, event->y_root, event->time};
    } else if (event->type == GDK_BUTTON_RELEASE) {
      press.reset();
    }
  }

  // The page saw a press in a drag region. The answer comes after the press went through the web
  // process, so the press recorded here gives the position and time; when the button has been
  // released meanwhile there is nothing to move (a move begun then would follow the pointer until
  // the next click).
  void onWindowMessage(JSCValue* value) {
    glib::Text text(jsc_value_to_string(value));
    if (!text || std::string_view(text.get()) != "drag" || !fromPage() || !press || window == nullptr) return;
    Press p = *press;
    press.reset();
    gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(p.button), static_cast<gint>(p.xRoot),
                               static_cast<gint>(p.yRoot), p.time);
  }

  // The view holds its own references to the context and the content manager. It is returned
  // floating: the window that it is added to owns it.
  WebKitWebView* newView() {
    glib::Ref<WebKitWebContext> context = newWebContext();
    glib::Ref<WebKitUserContentManager> content = newContentManager();
    auto* created = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                                 "user-content-manager", content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(created);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Painted without compositing layers: one still page needs none, and at rest the layers' tiles
    // and the GL rasterizer's textures took about 105 MB (PSS) of the web process under a software
    // GL (bench/README.md, "Memory at rest"). WebKitGTK draws backdrop-filter only in compositing
    // mode: the page blurs what lies behind its dialog with a filter instead (style.css).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const WindowSettings& w = options.window;
    GdkRGBA background{w.red / 255.0, w.green / 255.0, w.blue / 255.0, w.alpha / 255.0};
    webkit_web_view_set_background_color(created, &background);
    g_signal_connect(created, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    auto onButton = +[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
      static_cast<Impl*>(self)->onButton(event);
      return FALSE;  // the page gets the press too
    };
    g_signal_connect(created, "button-press-event", G_CALLBACK(onButton), this);
    g_signal_connect(created, "button-release-event", G_CALLBACK(onButton), this);
    return created;
  }

  // The application's window around `view`; GTK owns it until it is destroyed.
  GtkWidget* newWindow() {
    const WindowSettings& w = options.window;
    GtkWidget* created = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(created), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(created), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.minWidth;
    geometry.min_height = w.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(created), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    setBackground(created, w);
    setIcon(created);
    gtk_container_add(GTK_CONTAINER(created), GTK_WIDGET(view));
    g_signal_connect(created, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<Impl*>(self)->onDelete();
                     }),
                     this);
    g_signal_connect(created, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Impl*>(self)->onDestroy(); }), this);
    return created;
  }

  static void setBackground(GtkWidget* window, const WindowSettings& w) {
    char css[128];
    std::snprintf(css, sizeof css, "window.quorvane { background-color: rgba(%d, %d, %d, %.3f); }", w.red, w.green,
                  w.blue, w.alpha / 255.0);
    glib::Ref<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    gtk_style_context_add_class(style, "quorvane");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  // The page's own mark (img/icon.svg) as the window icon, drawn here rather than read through
  // gdk-pixbuf's SVG loader: that loader brings librsvg into the launcher, 6 MB (PSS) kept for the
  // whole run for this one picture. shell_gtk_test compares the two drawings.
  static void setIcon(GtkWidget* window) {
    constexpr int kSize = 256;
    CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize));
    Cairo cr(cairo_create(surface.get()));
    drawMark(cr.get(), kSize);
    cairo_surface_flush(surface.get());
    glib::Ref<GdkPixbuf> pixbuf(gdk_pixbuf_get_from_surface(surface.get(), 0, 0, kSize, kSize));
    if (pixbuf.get() != nullptr) gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
  }

  // icon.svg's shapes in its own 98.3-unit box: the rounded square, the white corner and the star.
  static void drawMark(cairo_t* cr, int size) {
    constexpr double kBox = 98.3, kRadius = 21.6;
    cairo_scale(cr, size / kBox, size / kBox);
    cairo_new_sub_path(cr);
    cairo_arc(cr, kBox - kRadius, kRadius, kRadius, -G_PI / 2, 0);
    cairo_arc(cr, kBox - kRadius, kBox - kRadius, kRadius, 0, G_PI / 2);
    cairo_arc(cr, kRadius, kBox - kRadius, kRadius, G_PI / 2, G_PI);
    cairo_arc(cr, kRadius, kRadius, kRadius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x0D / 255.0, 0x12 / 255.0, 0x20 / 255.0);
    cairo_fill(cr);

    cairo_move_to(cr, 31.5, 27.5);
    cairo_line_to(cr, 31.5, 68.8);
    cairo_line_to(cr, 67.8, 68.8);
    cairo_set_line_width(cr, 13);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_stroke(cr);

    // Four quadratic curves through the star's centre (67.5, 30.4), each as cairo's cubic.
    constexpr double cx = 67.5, cy = 30.4;
    const double points[][2] = {{67.5, 16.6}, {81.3, 30.4}, {67.5, 44.2}, {53.7, 30.4}, {67.5, 16.6}};
    cairo_move_to(cr, points[0][0], points[0][1]);
    for (int i = 1; i < 5; ++i) {
      const double* from = points[i - 1];
      const double* to = points[i];
      cairo_curve_to(cr, from[0] + 2.0 / 3 * (cx - from[0]), from[1] + 2.0 / 3 * (cy - from[1]),
                     to[0] + 2.0 / 3 * (cx - to[0]), to[1] + 2.0 / 3 * (cy - to[1]), to[0], to[1]);
    }
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x7C / 255.0, 0x6B / 255.0, 0xFF / 255.0);
    cairo_fill(cr);
  }

  gboolean onDelete() {
    if (allowClose || !options.hooks.beforeClose) return FALSE;
    if (guardRunning) return TRUE;
    guardRunning = true;
    // The hook may ask a question, which needs this thread's main loop: it runs on a worker and
    // closes the window itself when the answer is "close".
    bool queued = workers.start([this] {
      bool keep = options.hooks.beforeClose(root);
      post([this, keep] {
        guardRunning = false;
        if (keep || closed.load() || window == nullptr) return;
        allowClose = true;
        gtk_window_close(GTK_WINDOW(window));
      });
    });
    return queued ? TRUE : FALSE;
  }

  void onDestroy() {
    closed.store(true);
    window = nullptr;
    view = nullptr;
    dismissAll();
  }

  void present() {
    if (closed.load() || window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  // Through the window's own close, so the before-close hook has its say.
  void requestClose() {
    post([this] {
      if (closed.load() || window == nullptr) return;
      gtk_window_close(GTK_WINDOW(window));
    });
  }

  // ---- the application

  void connectApplication() {
    g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication*, gpointer) {
                       // The window frame is dark whatever the desktop's theme, as the page is.
                       g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
                     }),
                     nullptr);
    // "app.close" closes the window the way its close button does, before-close hook included.
    // Other programs of the session (a test, a desktop script) reach it over D-Bus.
    glib::Ref<GSimpleAction> close(g_simple_action_new("close", nullptr));
    g_signal_connect(
        close.get(), "activate",
        G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Impl*>(self)->requestClose(); }), this);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(close.get()));
    // "app.show" brings the window to the front: a click on one of its notifications.
    glib::Ref<GSimpleAction> show(g_simple_action_new(kShowAction, nullptr));
    g_signal_connect(show.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Impl*>(self)->present(); }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(show.get()));
    g_signal_connect(application, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                       return static_cast<Impl*>(self)->onCommandLine(line);
                     }),
                     this);
  }

  // Runs the application until its window has closed, ending it on SIGTERM and SIGINT as well.
  int runLoop(int argc, char** argv) {
    glib::Source sigterm(g_unix_signal_add(SIGTERM, onEndSignal, this));
    glib::Source sigint(g_unix_signal_add(SIGINT, onEndSignal, this));
    return g_application_run(G_APPLICATION(application), argc, argv);
  }

  // A signal to end (the session closing, Ctrl+C in a terminal) closes the window without the
  // question: nobody is there to answer it, and the downloads resume at the next start anyway.
  static gboolean onEndSignal(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->window != nullptr && !impl->closed.load()) {
      impl->allowClose = true;
      gtk_window_close(GTK_WINDOW(impl->window));
    }
    return G_SOURCE_CONTINUE;
  }

  // Stop taking work, cancel, wake whoever waits, join.
  void shutDown() {
    closed.store(true);
    root->cancel();
    started.end();
    dismissAll();
    workers.joinAll();
  }

  int onCommandLine(GApplicationCommandLine* line) {
    if (!opened) {
      openWindow();
      return 0;
    }
    gint argc = 0;
    glib::Strv argv(g_application_command_line_get_arguments(line, &argc));
    std::vector<std::string> args;
    for (gint i = 1; i < argc; ++i) args.emplace_back(argv.get()[i]);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    std::string dir = cwd != nullptr ? cwd : "";
    logf("ventana: el launcher se ha abierto otra vez (%zu argumentos)", args.size());
    if (options.hooks.secondInstance && !closed.load()) {
      (void)workers.start(
          [this, args = std::move(args), dir = std::move(dir)] { options.hooks.secondInstance(args, dir); });
    }
    return 0;
  }
};

GtkShell::GtkShell(ShellOptions options, StartEnvironment start)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(start))) {}

GtkShell::~GtkShell() {
  impl_->root->cancel();
  impl_->started.end();
  impl_->dismissAll();
  impl_->workers.joinAll();
}

Result<int> GtkShell::run(int argc, char** argv) {
  Impl& s = *impl_;
  s.mainThread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error(ErrorKind::other, "no se puede abrir la pantalla"));

  // The name the desktop's notifications show for the launcher, rather than the program's file name.
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(s.options.window.title.c_str()); });
  glib::Ref<GtkApplication> app(gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE));
  s.application = app.get();
  s.connectApplication();
  int status = s.runLoop(argc, argv);
  s.shutDown();
  s.application = nullptr;
  return status;
}

void GtkShell::emit(const std::string& event, const Json& payload) {
  std::string script = "window.__quorvaneDispatch && window.__quorvaneDispatch(" + dumpAscii(Json(event)) + ", " +
                       dumpAscii(payload) + ");";
  Impl* s = impl_.get();
  Impl::post([s, script = std::move(script)] {
    if (s->closed.load() || s->view == nullptr) return;
    webkit_web_view_evaluate_javascript(s->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

std::string GtkShell::ask(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons) {
  Impl* s = impl_.get();
  auto show = [s, title, message, buttons](std::shared_ptr<Waiter<std::string>> waiter) {
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(s->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    for (size_t i = 0; i < buttons.size(); ++i) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
      gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(buttons.size() - 1));
    struct State {
      std::shared_ptr<Waiter<std::string>> waiter;
      std::vector<std::string> buttons;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* state = static_cast<State*>(data);
          bool chosen = response >= 0 && static_cast<size_t>(response) < state->buttons.size();
          state->waiter->set(chosen ? state->buttons[static_cast<size_t>(response)] : std::string());
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new State{std::move(waiter), buttons}, [](gpointer data, GClosure*) { delete static_cast<State*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  };
  return s->askOnMain<std::string>(show, std::string());
}

std::optional<std::string> GtkShell::chooseFolder(const std::string& title, const std::string& start) {
  Impl* s = impl_.get();
  using Answer = std::optional<std::string>;
  auto show = [s, title, start](std::shared_ptr<Waiter<Answer>> waiter) {
    bool spanish = nativeSpanish();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(s->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, spanish ? "Cancelar" : "Cancel",
        GTK_RESPONSE_CANCEL, spanish ? "Elegir" : "Choose", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    struct State {
      std::shared_ptr<Waiter<Answer>> waiter;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* state = static_cast<State*>(data);
          Answer answer;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (glib::Text name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))}) answer = std::string(name.get());
          }
          state->waiter->set(answer);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new State{std::move(waiter)}, [](gpointer data, GClosure*) { delete static_cast<State*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  };
  return s->askOnMain<Answer>(show, std::nullopt);
}

void GtkShell::openUrl(const std::string& url) {
  Impl* s = impl_.get();
  Impl::post([s, url] {
    glib::Error error;
    GtkWindow* parent = s->closed.load() || s->window == nullptr ? nullptr : GTK_WINDOW(s->window);
    if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, glib::outPtr(error))) {
      logf("navegador: %s", error ? error->message : url.c_str());
    }
  });
}

void GtkShell::showWindow() {
  Impl* s = impl_.get();
  Impl::post([s] { s->present(); });
}

void GtkShell::notify(const Notice& notice) {
  Impl* s = impl_.get();
  Impl::post([s, notice] {
    if (s->closed.load()) return;
    // The player who looks at the window sees the end there already.
    if (s->window != nullptr && gtk_window_is_active(GTK_WINDOW(s->window))) return;
    sendDesktopNotice(notice);
  });
}

void GtkShell::quit() {
  impl_->requestClose();
}

}  // namespace quorvane
