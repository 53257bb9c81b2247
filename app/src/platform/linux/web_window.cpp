#include "platform/linux/web_window.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "platform/linux/invocation_key.h"
#include "platform/linux/on_main_thread.h"
#include "platform/linux/page_scheme.h"
#include "platform/linux/script_reply.h"
#include "platform/linux/x11_window_shape.h"
#include "platform/linux/x11_work_area.h"

namespace wordwhirl::platform::gtk {
namespace {

// A page that never loads (its load failed) keeps at most this many of the
// scripts sent to it; older ones are dropped first.
constexpr std::size_t kMostWaitingScripts = 1000;

// The class of the header bar and its window, which the frame style's
// colours select.
constexpr const char* kFrameClass = "wordwhirl-frame";

Error closed_error(const std::string& label) { return fail("the window " + label + " is closed"); }

// "#RRGGBB" of a colour reference (0x00BBGGRR).
std::string css_colour(std::uint32_t reference) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", reference & 0xFFu, (reference >> 8) & 0xFFu,
                (reference >> 16) & 0xFFu);
  return text;
}

// The header bar in the caption colour with its title and buttons in the
// text colour, and the window's edge in the border colour, focused or not.
// Without a compositor the edge is a solid band (the theme's "solid-csd"),
// painted whole; with one it stays the theme's shadow, with the border line
// in the colour.
std::string frame_css(const FrameStyle& style) {
  const std::string caption = css_colour(style.caption_colour);
  const std::string border = css_colour(style.border_colour);
  const std::string text = css_colour(style.text_colour);
  const std::string bar = std::string("headerbar.") + kFrameClass;
  return bar + ", " + bar + ":backdrop { background: " + caption + "; color: " + text +
         "; border-color: " + border + "; box-shadow: none; text-shadow: none; }\n" + bar +
         " label, " + bar + " label:backdrop, " + bar + " button.titlebutton, " + bar +
         " button.titlebutton:backdrop { color: " + text +
         "; text-shadow: none; -gtk-icon-shadow: none; }\n" + "window." + kFrameClass +
         " decoration, window." + kFrameClass + " decoration:backdrop { border-color: " + border +
         "; }\n" + "window." + kFrameClass + ".solid-csd decoration, window." + kFrameClass +
         ".solid-csd decoration:backdrop { background-color: " + border + "; box-shadow: none; }\n";
}

// The work area of a monitor, in the device pixels of the X screen.
x11::Rect work_area_of(GdkMonitor* monitor, x11::SharedConnection& x_queries) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int s = gdk_monitor_get_scale_factor(monitor);
  const x11::Rect whole{static_cast<long>(area.x) * s, static_cast<long>(area.y) * s,
                        static_cast<long>(area.width) * s, static_cast<long>(area.height) * s};
  return x_queries.with_display([&](Display* display) {
    return display != nullptr ? x11::monitor_work_area(display, whole) : whole;
  });
}

void set_icon(GtkWindow* window, const AppContext& context) {
  std::size_t expected = static_cast<std::size_t>(context.icon_width) * context.icon_height * 4;
  if (context.icon_width <= 0 || context.icon_height <= 0 || context.icon_rgba.size() != expected)
    return;
  GBytes* pixels = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                context.icon_height, context.icon_width * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(pixels);
}

// A see-through window needs an ARGB visual, which only a compositor blends.
// Whether one runs.
bool make_transparent_if_composited(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  if (visual == nullptr || !gdk_screen_is_composited(screen)) return false;
  gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  return true;
}

bool is_external_link(const char* address) {
  return g_str_has_prefix(address, "https://") || g_str_has_prefix(address, "http://") ||
         g_str_has_prefix(address, "mailto:");
}

}  // namespace

WebWindow::WebWindow(const WindowSpec& entry, const AppContext& context, WebKitWebContext* web,
                     WindowServices services)
    : entry_(entry), services_(std::move(services)) {
  build_window(context);
  build_web_view(web);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // The X window exists from the start, shown or not, so that its monitor
  // and size can be asked for before it is first shown.
  gtk_widget_realize(window_);
  if (entry_.resizable) fit_into_work_area();
  if (shaped_) g_signal_connect(window_, "map", G_CALLBACK(on_map), this);
  if (entry_.visible) gtk_widget_show(window_);
  webkit_web_view_load_uri(view_, page_address(entry_.page).c_str());
}

WebWindow::~WebWindow() {
  // GTK may only be touched on its own thread; elsewhere the process is ending.
  if (!services_.queue->on_main_thread()) return;
  if (window_ != nullptr) {
    disconnect_signals();
    gtk_widget_destroy(window_);
  }
  if (frame_css_ != nullptr) {
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                 GTK_STYLE_PROVIDER(frame_css_));
    g_object_unref(frame_css_);
  }
}

// After this no signal of the window, its web view or its content manager
// reaches this object.
void WebWindow::disconnect_signals() {
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
}

void WebWindow::build_window(const AppContext& context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, entry_.title.c_str());
  gtk_window_set_default_size(window, entry_.width, entry_.height);
  if (entry_.resizable) {
    if (entry_.min_width || entry_.min_height) {
      GdkGeometry limits{};
      limits.min_width = entry_.min_width.value_or(0);
      limits.min_height = entry_.min_height.value_or(0);
      gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    }
  } else {
    gtk_widget_set_size_request(window_, entry_.width, entry_.height);
    gtk_window_set_resizable(window, FALSE);
  }
  gtk_window_set_decorated(window, entry_.decorations ? TRUE : FALSE);
  if (entry_.decorations) add_header_bar();
  gtk_window_set_accept_focus(window, entry_.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, entry_.focused_on_create && entry_.focusable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, entry_.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, entry_.in_taskbar ? FALSE : TRUE);
  gtk_window_set_skip_pager_hint(window, entry_.in_taskbar ? FALSE : TRUE);
  if (entry_.transparent) shaped_ = !make_transparent_if_composited(window_);
  set_icon(window, context);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void WebWindow::add_header_bar() {
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), entry_.title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(header), kFrameClass);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), kFrameClass);
  gtk_widget_show(header);
  gtk_window_set_titlebar(GTK_WINDOW(window_), header);
}

// The whole window, its header bar and edges included, fits into the work
// area of the monitor it starts on and stands in its middle: its content
// shrinks where the work area is too small. The edges are as wide on every
// side, and the position GTK moves a window to is that of its inside.
void WebWindow::fit_into_work_area() {
  GdkWindow* native = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
  if (monitor == nullptr) return;
  const long s = gdk_monitor_get_scale_factor(monitor);
  const x11::Rect device = work_area_of(monitor, *services_.x_queries);
  const x11::Rect work{device.x / s, device.y / s, device.width / s, device.height / s};
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  const long extra_width = std::max(0, gdk_window_get_width(native) - width);
  const long extra_height = std::max(0, gdk_window_get_height(native) - height);
  const long edge = extra_width / 2;
  const long fitted_width = std::max(1L, std::min<long>(width, work.width - extra_width));
  const long fitted_height = std::max(1L, std::min<long>(height, work.height - extra_height));
  const long left = work.x + std::max(0L, (work.width - fitted_width - extra_width) / 2);
  const long top = work.y + std::max(0L, (work.height - fitted_height - extra_height) / 2);
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(fitted_width),
                    static_cast<int>(fitted_height));
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(left + edge), static_cast<int>(top + edge));
}

void WebWindow::build_web_view(WebKitWebContext* web) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* const own_pages[] = {"wordwhirl://*/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(
      bridge_script(invocation_key()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeChannel,
                                                                         nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
  if (shaped_) {
    WebKitUserScript* watch =
        webkit_user_script_new(painted_watch_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
    webkit_user_content_manager_register_script_message_handler(content, kPaintedChannel);
    std::string painted = std::string("script-message-received::") + kPaintedChannel;
    g_signal_connect(content, painted.c_str(), G_CALLBACK(on_page_painted), this);
  }
  webkit_user_content_manager_register_script_message_handler(content, kLoadedChannel);
  std::string loaded = std::string("script-message-received::") + kLoadedChannel;
  g_signal_connect(content, loaded.c_str(), G_CALLBACK(on_page_loaded), this);

  const bool driven = services_.automation && entry_.label == "main";
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                   "is-controlled-by-automation", driven ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (services_.automation) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                                TRUE);
  }
  if (entry_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->disconnect_signals();
  window->window_ = nullptr;
  window->view_ = nullptr;
  if (window->services_.closed) window->services_.closed(window->entry_.label);
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const char* address = window->view_ != nullptr ? webkit_web_view_get_uri(window->view_) : nullptr;
  if (address == nullptr || !is_own_page_address(address)) {
    std::fprintf(stderr, "[wordwhirl] refused a page command from outside the app's pages\n");
    webkit_script_message_reply_return_error_message(
        reply, "commands are open to the app's own pages only");
    return TRUE;
  }
  char* text = jsc_value_to_json(message, 0);
  Result<BridgeCall> call = read_bridge_message(text != nullptr ? text : "", invocation_key());
  g_free(text);
  if (!call) {
    std::fprintf(stderr, "[wordwhirl] refused a page command: %s\n", call.error().c_str());
    JSCValue* refusal = jsc_value_new_string(jsc_value_get_context(message),
                                             reply_with_error(call.error()).c_str());
    webkit_script_message_reply_return_value(reply, refusal);
    g_object_unref(refusal);
    return TRUE;
  }
  CommandReply answer =
      make_command_reply(window->services_.queue, message, reply, call.value().command);
  window->services_.deliver_command(std::move(call.value()), std::move(answer));
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: accept
  auto* window = static_cast<WebWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (address == nullptr) address = "";
  bool own = is_own_page_address(address);
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Another origin, or a new window: stays out of the app. A link the user
  // followed opens in the system's browser instead.
  webkit_policy_decision_ignore(decision);
  bool followed =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action);
  if (!own && followed && is_external_link(address) && window->services_.open_externally) {
    window->services_.open_externally(address);
  }
  return TRUE;
}

// Until the page's load event its listeners may not exist yet: a script run
// earlier would reach no one, or the empty document before the page.
void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<WebWindow*>(self)->page_loaded_ = false;
}

void WebWindow::on_page_loaded(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const char* address = window->view_ != nullptr ? webkit_web_view_get_uri(window->view_) : nullptr;
  if (address == nullptr || !is_own_page_address(address)) return;
  window->page_loaded_ = true;
  std::deque<std::string> waiting = std::move(window->waiting_scripts_);
  window->waiting_scripts_.clear();
  for (const std::string& script : waiting) window->evaluate(script);
}

void WebWindow::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  if (!page_loaded_) {
    if (waiting_scripts_.size() == kMostWaitingScripts) waiting_scripts_.pop_front();
    waiting_scripts_.push_back(script);
    return;
  }
  evaluate(script);
}

void WebWindow::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::on_map(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->reshape(); }

void WebWindow::on_page_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  static_cast<WebWindow*>(self)->reshape();
}

// Takes a snapshot of what the page shows now; a change while one is under
// way takes another once it is done, so the last change is never missed.
void WebWindow::reshape() {
  auto self = weak_from_this();  // none while the window is being built
  if (view_ == nullptr || self.expired()) return;
  if (snapshot_running_) {
    reshape_again_ = true;
    return;
  }
  snapshot_running_ = true;
  reshape_again_ = false;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot,
                               new std::weak_ptr<WebWindow>(std::move(self)));
}

// The window's shape becomes the pixels of the snapshot that are more than
// half opaque. A failed snapshot, or one with nothing painted yet (a page
// still loading), leaves the shape as it was: an empty shape would hide the
// window from the X server, and the web view would stop painting it.
void WebWindow::on_snapshot(GObject* view, GAsyncResult* result, gpointer weak_self) {
  std::unique_ptr<std::weak_ptr<WebWindow>> owner(
      static_cast<std::weak_ptr<WebWindow>*>(weak_self));
  GError* error = nullptr;
  cairo_surface_t* painted =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  g_clear_error(&error);
  auto window = owner->lock();
  if (window && window->window_ != nullptr && painted != nullptr) {
    cairo_region_t* area = gdk_cairo_region_create_from_surface(painted);
    if (!cairo_region_is_empty(area))
      x11::cut_window_to(gtk_widget_get_window(window->window_), area);
    cairo_region_destroy(area);
  }
  if (painted != nullptr) cairo_surface_destroy(painted);
  if (!window) return;
  window->snapshot_running_ = false;
  if (window->reshape_again_) window->reshape();
}

int WebWindow::scale() const {
  return window_ != nullptr ? gtk_widget_get_scale_factor(window_) : 1;
}

// Every change goes through the queue, the main thread's own too, so that
// changes reach the window in the order they were asked for from any thread
// (a hide queued by a worker never overtakes a later show).
Outcome WebWindow::change(std::function<void(GtkWidget* window)> action) {
  if (services_.queue->on_main_thread() && window_ == nullptr) return closed_error(entry_.label);
  services_.queue->post([self = shared_from_this(), action = std::move(action)] {
    if (self->window_ != nullptr) action(self->window_);
  });
  return success();
}

Outcome WebWindow::show() {
  return change([](GtkWidget* window) { gtk_widget_show(window); });
}

Outcome WebWindow::hide() {
  return change([](GtkWidget* window) { gtk_widget_hide(window); });
}

Outcome WebWindow::minimize() {
  return change([](GtkWidget* window) { gtk_window_iconify(GTK_WINDOW(window)); });
}

// A fresh timestamp of the X server, so that a window manager that guards
// against focus stealing takes the request as the user's.
Outcome WebWindow::bring_to_front() {
  return change([](GtkWidget* window) {
    gtk_widget_show(window);
    GdkWindow* native = gtk_widget_get_window(window);
    const guint32 now = native != nullptr && GDK_IS_X11_WINDOW(native)
                            ? gdk_x11_get_server_time(native)
                            : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window), now);
  });
}

Outcome WebWindow::set_position(PhysicalPosition position) {
  return change([this, position](GtkWidget* window) {
    int s = scale();
    gtk_window_move(GTK_WINDOW(window), position.x / s, position.y / s);
  });
}

Outcome WebWindow::set_ignore_cursor_events(bool ignore) {
  return change([ignore](GtkWidget* window) {
    if (!ignore) {
      gtk_widget_input_shape_combine_region(window, nullptr);
      return;
    }
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, nothing);
    cairo_region_destroy(nothing);
  });
}

Outcome WebWindow::set_frame_style(const FrameStyle& style) {
  if (!entry_.decorations) return fail("the window " + entry_.label + " has no frame");
  // The header bar takes the colours; the dark or light hint tells the
  // window manager how to draw whatever it adds (a switcher, a shadow).
  return change([this, style](GtkWidget* window) {
    if (frame_css_ == nullptr) {
      frame_css_ = gtk_css_provider_new();
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                                GTK_STYLE_PROVIDER(frame_css_),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    const std::string css = frame_css(style);
    gtk_css_provider_load_from_data(frame_css_, css.c_str(), static_cast<gssize>(css.size()),
                                    nullptr);
    GdkWindow* native = gtk_widget_get_window(window);
    if (native != nullptr && GDK_IS_X11_WINDOW(native)) {
      char variant[8];
      std::strcpy(variant, style.dark ? "dark" : "light");
      gdk_x11_window_set_theme_variant(native, variant);
    }
  });
}

Result<PhysicalSize> WebWindow::outer_size() {
  return ask_main_thread(*services_.queue, [self = shared_from_this()]() -> Result<PhysicalSize> {
    if (self->window_ == nullptr) return closed_error(self->entry_.label);
    int s = self->scale();
    GdkWindow* native = gtk_widget_get_window(self->window_);
    if (native != nullptr && gtk_widget_get_mapped(self->window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      return PhysicalSize{frame.width * s, frame.height * s};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
    return PhysicalSize{width * s, height * s};
  });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  return ask_main_thread(
      *services_.queue, [self = shared_from_this()]() -> Result<std::optional<Monitor>> {
        if (self->window_ == nullptr) return closed_error(self->entry_.label);
        GdkWindow* native = gtk_widget_get_window(self->window_);
        if (native == nullptr) return std::optional<Monitor>();
        GdkMonitor* monitor =
            gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
        if (monitor == nullptr) return std::optional<Monitor>();
        const x11::Rect work = work_area_of(monitor, *self->services_.x_queries);
        Monitor answer;
        answer.work_position = {static_cast<std::int32_t>(work.x),
                                static_cast<std::int32_t>(work.y)};
        answer.work_size = {static_cast<std::int32_t>(work.width),
                            static_cast<std::int32_t>(work.height)};
        answer.scale_factor = gdk_monitor_get_scale_factor(monitor);
        return std::optional<Monitor>(answer);
      });
}

}  // namespace wordwhirl::platform::gtk
