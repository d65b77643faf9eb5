// The two URL schemes: the embedded interface and local files.
#include "shell/gtk/internal/glue.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <cstring>
#include <string>

#include "shell/bridge/local_files.hpp"
#include "shell/bridge/origin.hpp"

namespace kestrun::shell {

// kestrun://localhost/<path>: the embedded interface.
void App::Glue::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  App* app = static_cast<App*>(data);
  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  const AssetEntry* entry = nullptr;
  // An address that does not parse, another host, absent assets and an unknown path all leave
  // entry null and end in the same not-found error.
  if (url && url->host == kAppHost && app->assets_) entry = app->assets_->resolve(url->path);
  std::optional<std::string> body;
  if (entry) {
    // Decoding gives a string of its own, so the stored bytes are not read again after release().
    // A failed decode leaves body empty and is answered like a missing entry.
    body = brotli_decode(entry->stored);
    app->assets_->release();
  }
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                              webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes point into this heap string without a copy, so it must stay unchanged until the free
  // function deletes it with the last reference. The stream holds its own reference, which is why
  // the local one can be dropped below.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  std::string mime(mime_type_for(entry->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The policy depends on the path; without one for this entry the header is left out.
  if (const std::string* csp = app->csp_for(entry->path))
    soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// asset://localhost/<percent-encoded absolute path>: local files within the
// configured scope; 403 when refused, 404 when missing. The interface reads
// them across origins, so every answer carries its CORS header.
void App::Glue::on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  App* app = static_cast<App*>(data);
  // The answer carries an open descriptor, and that is what gets streamed. The path is not opened
  // a second time; it only picks the MIME type.
  LocalFileAnswer found =
      open_local_file(app->config_.asset_scope, webkit_uri_scheme_request_get_uri(request));
  GInputStream* stream = nullptr;
  gint64 length = 0;
  std::string mime = "text/plain";
  if (found.status == 200) {
    // TRUE hands the descriptor to the stream, which closes it; closing it here as well would
    // close it twice.
    stream = g_unix_input_stream_new(found.fd, TRUE);
    length = found.size;
    mime = std::string(mime_type_for(found.path));
  } else {
    // The body names only two cases: 404 gives "Not Found" and any other failure "Forbidden". The
    // status line still carries found.status itself.
    const char* text = found.status == 404 ? "Not Found" : "Forbidden";
    // The text is a string literal that outlives the stream, so no destroy function is needed.
    stream = g_memory_input_stream_new_from_data(text, gssize(std::strlen(text)), nullptr);
    length = gint64(std::strlen(text));
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, guint(found.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // Stays empty when the request has no Origin header, which asset_allow_origin can tell apart
  // from an empty one. The view borrows from the request's headers, so it must not be kept beyond
  // this request.
  std::optional<std::string_view> asked_origin;
  if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(asked, "Origin")) asked_origin = origin;
  }
  std::string allow_origin = asset_allow_origin(asked_origin, app->dev_origin_);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  // The response takes ownership of the headers here, so they are not released below with the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace kestrun::shell
