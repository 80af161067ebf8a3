/*
 * Builds the program's window and the web view that fills it. create_main_window sizes the window
 * from the monitor's work area, then create_web_view makes a view bound to the given context and
 * content manager, and keep_to_the_page rules on its navigations from then on. Nothing is shown or
 * loaded here: the caller does both.
 */
#include "host/gtk/main_window.h"

#include <optional>

#include "host/common/window_geometry.h"
#include "host/gtk/page_scheme.h"

namespace varnok::host {
namespace {

constexpr const char* kWindowTitle = "Varnok Flasher";
constexpr const char* kCanvasColour = "#171a1f";
constexpr const char* kIconResource = "/com/morvane/varnokflasher/page/flasher.svg";

// Empty when there is no display or no monitor, a case initial_inner_size has to accept.
std::optional<LogicalSize> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr)
    return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK may name no primary monitor, as on Wayland; the first one then stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr)
    return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return LogicalSize{area.width, area.height};
}

// Only the page itself is ever shown: navigations elsewhere and new windows are refused, so no
// other document can reach the bridge.
gboolean keep_to_the_page(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*unused*/) {
  // TRUE tells WebKit that the decision is made here; FALSE leaves it to the default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request without an address is refused like a foreign one.
  if (uri != nullptr && kLinuxPage.contains(uri))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* create_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                               bool automation) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      nullptr);
  // The context and content manager can only be given at construction. The view starts with a
  // floating reference, which the window takes over in gtk_container_add.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  GdkRGBA canvas;
  gdk_rgba_parse(&canvas, kCanvasColour);
  // This colour shows until the page has painted its own background.
  webkit_web_view_set_background_color(view, &canvas);
  g_signal_connect(view, "decide-policy", G_CALLBACK(keep_to_the_page), nullptr);
  // A drop would otherwise navigate to the dropped file or hand it to the page.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  // Set on the view, not the window, so the minimum holds for the page's area and the window
  // cannot shrink below it.
  gtk_widget_set_size_request(GTK_WIDGET(view), kMinimumInnerSize.width, kMinimumInnerSize.height);
  return view;
}

void set_icon(GtkWindow* window) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource_at_scale(kIconResource, 256, 256, TRUE, nullptr);
  if (icon == nullptr)
    return;  // no SVG loader installed: the window manager's default icon serves
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

}  // namespace

MainWindow create_main_window(GtkApplication* application, WebKitWebContext* context,
                              WebKitUserContentManager* content, bool automation) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window, kWindowTitle);
  const LogicalSize size = initial_inner_size(primary_work_area());
  gtk_window_set_default_size(window, size.width, size.height);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  set_icon(window);
  WebKitWebView* view = create_web_view(context, content, automation);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The result holds no references: a caller that needs the view after the window closes must take
  // its own.
  return MainWindow{window, view};
}

}  // namespace varnok::host
