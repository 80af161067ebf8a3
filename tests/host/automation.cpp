/*
 * Lets a WebKitGTK context accept automation and answers a session's request for a web view with
 * one that already exists. The view pointer travels as user data through two signals, which take
 * no reference, so it must outlive both connections.
 */
#include "automation.h"

namespace varnok::testing {
namespace {

WebKitWebView* hand_over_view(WebKitAutomationSession* /*session*/, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                           gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "varnok-flasher-testhost");
  webkit_application_info_set_version(info, 1, 2, 1);
  webkit_automation_session_set_application_info(session, info);
  // The session has been given the info, so only this function's own reference is dropped.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), view);
}

}  // namespace

void allow_automation(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
}

}  // namespace varnok::testing
