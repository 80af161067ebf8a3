#include "host/gtk/page_scheme.h"

#include <gio/gio.h>

#include <string>

#include "host/gtk/page_files.h"

namespace varnok::host {
namespace {

constexpr const char* kApplicationFolder = "com.morvane.varnokflasher";

void refuse(WebKitURISchemeRequest* request, const char* path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !kLinuxPage.contains(uri))
    return refuse(request, uri != nullptr ? uri : "");
  std::optional<PageFile> file = find_page_file(path != nullptr ? path : "/");
  if (!file)
    return refuse(request, path != nullptr ? path : "");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(file->bytes.get(), &size));
  const ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(file->bytes.get()));
  const ObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(file->content_type).c_str());
  // Every document of the page carries the policy; scripts and styles are the page's own only.
  if (file->content_type == "text/html") {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(std::string_view(data, size)).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string user_folder(const char* base) {
  char* joined = g_build_filename(base, kApplicationFolder, nullptr);
  std::string folder(joined);
  g_free(joined);
  return folder;
}

}  // namespace

ObjectPtr<WebKitWebContext> create_page_context() {
  const std::string data_folder = user_folder(g_get_user_data_dir());
  const std::string cache_folder = user_folder(g_get_user_cache_dir());
  // The folders can only be set at construction; they keep the page's storage and cache under the
  // application's own name.
  const ObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_folder.c_str(),
                   "base-cache-directory", cache_folder.c_str(), nullptr)));
  ObjectPtr<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  webkit_web_context_register_uri_scheme(context.get(), std::string(kPageScheme).c_str(),
                                         serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // Marks the scheme as a secure one, so WebKit does not treat the page like plain http.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kPageScheme).c_str());
  return context;
}

}  // namespace varnok::host
