/*
 * Answers the web view's requests on the app's own scheme from an asset table. register_scheme
 * ties a web context to the table and gives the scheme its security traits; WebKit then calls
 * serve for each request. serve looks the path up, decompresses the asset and finishes the request
 * once, with a 200 response or with a GIO error.
 */
#include "app/scheme.hpp"

#include <string>

#include "app/context.hpp"
#include "app/gobject.hpp"

namespace halvane::app {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& table = *static_cast<const AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto found = resolve(table, path ? path : "/");
  for (const auto& warning : found.warnings) g_warning("%s", warning.c_str());
  if (!found.asset) {
    gerror_ptr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for `%s`", path));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto content = decompress(*found.asset);
  if (!content) {
    gerror_ptr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, content.error_text().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gssize>(content->size());
  // WebKit may still read the stream after this function has returned and `content` is gone, so
  // the stream gets its own copy and releases it with g_free.
  gpointer bytes = g_memdup2(content->data(), content->size());
  gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_data(bytes, size, g_free));
  gobject_ptr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  const std::string type(content_type(found.asset->path));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // Also as a header, so that the page's fetch() sees the type; nothing else is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_scheme(WebKitWebContext* context, const AssetTable& table) {
  const std::string name(scheme);
  // The table goes in as bare user data with no destroy callback: it stays the caller's, and serve
  // reads it through a const reference.
  webkit_web_context_register_uri_scheme(context, name.c_str(), serve, const_cast<AssetTable*>(&table), nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  // Secure: the page needs a secure context (crypto.subtle for the identity key).
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace halvane::app
