/*
 * Fetches files over HTTPS from listed hosts and accepts them only when size and SHA-256 match the
 * caller's pin. Both download functions go through open_download, which checks each address, sends
 * one request without letting libcurl follow redirects, and repeats for the next address. The
 * response owns its libcurl transfer, and the caller's read loop drives it, so the body is fetched
 * as it is consumed. One path streams to a part file that is renamed into place after the checks;
 * the other collects a bounded string in memory. Settings are shared by the process and swapped
 * under a mutex, and readers keep their own snapshot.
 */
#include "src/setup/download.hpp"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/files/digest.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/paths.hpp"
#include "core/system/os_error.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/tls/openssl_init.hpp"
#include "core/unique_fd.hpp"
#include "src/setup/file_sync.hpp"

namespace kestrun::setup {

namespace {

// Serves two purposes: the size of the callers' read buffers, and the amount of unread body at
// which a transfer pauses.
constexpr std::size_t kChunk = 65536;
constexpr int kMaxRequests = 5;
// Five requests leave room for four redirects, since the last one has to bring the final answer.
constexpr int kRedirectLimit = kMaxRequests - 1;
constexpr const char* kUserAgent = "kestrun";

// ---- Settings store ------------------------------------------------------

std::mutex g_settings_mutex;
// Returns a reference to the shared slot itself, so callers must hold g_settings_mutex while they
// touch it. The built-in settings are made on the first call.
std::shared_ptr<const DownloadSettings>& settings_slot() {
  static std::shared_ptr<const DownloadSettings> slot =
      std::make_shared<const DownloadSettings>(DownloadSettings::builtin());
  return slot;
}

// Copies the pointer under the lock and gives the lock back at once. The settings object is const
// and stays alive through the copy, so a caller can go on using it after a ScopedDownloadSettings
// has replaced the slot.
std::shared_ptr<const DownloadSettings> current_settings() {
  std::lock_guard lock(g_settings_mutex);
  return settings_slot();
}

// ---- Small text helpers --------------------------------------------------

std::string os_error(int err) {
  return os_error_text(err);
}

// The authority as a plain reader sees it: after "://", up to '/', '?' or
// '#'; its host drops a user part ending in the last '@' and a ":port".
std::string split_host(std::string_view url, std::size_t after_scheme) {
  std::string_view rest = url.substr(after_scheme);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // Cuts at the first colon, so a bracketed IPv6 address yields just "[". That never equals
  // libcurl's host, and check_download_url refuses such a URL.
  return std::string(authority.substr(0, authority.find(':')));
}

// ---- libcurl plumbing ----------------------------------------------------

void curl_init_once() {
  static std::once_flag once;
  // call_once makes threads that arrive together wait until the set-up has finished, so none of
  // them starts a transfer on a half-initialised library.
  std::call_once(once, [] {
    kestrun::tls::init_openssl();  // before libcurl's own initialisation of OpenSSL
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Strings handed out by the URL API belong to libcurl's allocator and must go back through
// curl_free, not delete.
struct CurlStrFree {
  void operator()(char* s) const { curl_free(s); }
};

// The URL as libcurl reads it for the request itself, so that the host we
// judge is the host it connects to.
Result<CurlUrl> parse_url(std::string_view url) {
  CurlUrl handle(curl_url());
  if (!handle) return fail(std::string("falha no download: sem memória"));
  // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
  std::string text(url);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return fail("falha no download: " + std::string(curl_url_strerror(rc)));
  return handle;
}

// Gives none both when the part is absent and when libcurl cannot produce it. The text is copied
// before `owned` frees libcurl's string on return.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlStrFree> owned(raw);
  return std::string(raw);
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative numbers. An empty value passes, as there is no byte to reject.
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

// Line endings are stripped at the back as well, because libcurl hands over header lines with
// their CRLF still attached.
void trim_ows(std::string_view& v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
}

}  // namespace

// ---- Settings --------------------------------------------------------------

std::string TunnelProgramPin::url() const {
  return release_base + "/" + version + "/" + asset;
}

DownloadSettings DownloadSettings::builtin() {
  DownloadSettings s;
  s.release_asset_hosts = {"github.com", "objects.githubusercontent.com",
                           "release-assets.githubusercontent.com"};
  s.model_host = "huggingface.co";
  s.model_cdn_domain = "hf.co";
  s.tunnel.release_base = "https://github.com/cloudflare/cloudflared/releases/download";
  s.tunnel.version = "2026.11.1";
  s.tunnel.asset = "cloudflared-linux-amd64";
  // The size and digest published for that release go here. Until they do,
  // no file can match, so nothing unverified is ever run.
  s.tunnel.size = 0;
  s.tunnel.sha256 = "";
  s.tunnel.label = "o cloudflared";
  return s;
}

DownloadSettings download_settings() {
  return *current_settings();
}

// Installs the given settings for the whole process, not just for this thread, and keeps the
// previous ones. Nested objects must end in the reverse order of their creation, because each one
// puts back what it found. The new object is built before the lock is taken, so the lock covers
// just the exchange.
ScopedDownloadSettings::ScopedDownloadSettings(DownloadSettings settings) {
  auto next = std::make_shared<const DownloadSettings>(std::move(settings));
  std::lock_guard lock(g_settings_mutex);
  previous_ = std::exchange(settings_slot(), std::move(next));
}

ScopedDownloadSettings::~ScopedDownloadSettings() {
  std::lock_guard lock(g_settings_mutex);
  settings_slot() = std::move(previous_);
}

// ---- Host filters and checks ---------------------------------------------

bool is_release_asset_host(std::string_view host) {
  // The whole name has to match, ignoring case; a subdomain of a listed host does not pass unless
  // it is listed itself.
  auto s = current_settings();
  return std::any_of(s->release_asset_hosts.begin(), s->release_asset_hosts.end(),
                     [&](const std::string& h) { return equals_ignoring_ascii_case(host, h); });
}

bool is_model_host(std::string_view host) {
  auto s = current_settings();
  std::string h = to_lower_ascii(host);
  if (h == to_lower_ascii(s->model_host)) return true;
  // The leading dot ties the match to a label boundary: with the built-in domain "cdn.hf.co"
  // passes, while "nothf.co" does not.
  std::string suffix = "." + to_lower_ascii(s->model_cdn_domain);
  // The built-in suffix ".hf.co" has six characters, so seven require at least one character in
  // front of the dot.
  return h.size() >= 7 && h.ends_with(suffix);
}

// Accepts a URL when its text and libcurl's parse both say https, the filter accepts libcurl's
// host, and a plain reading of the text finds the same host. open_download calls it for the first
// address and again for each redirect target.
Result<void> check_download_url(std::string_view url, const HostFilter& filter) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("endereço sem esquema: " + std::string(url));
  if (!equals_ignoring_ascii_case(url.substr(0, sep), "https")) {
    return fail("download recusado: só HTTPS (" + std::string(url) + ")");
  }
  auto parsed = parse_url(url);
  if (!parsed) return fail(std::move(parsed).error());
  // A URL without a host part becomes an empty string here, so the filter still decides about it.
  std::string host = url_part(parsed->get(), CURLUPART_HOST).value_or("");
  std::string scheme = url_part(parsed->get(), CURLUPART_SCHEME).value_or("");
  if (!equals_ignoring_ascii_case(scheme, "https")) {
    return fail("download recusado: só HTTPS (" + std::string(url) + ")");
  }
  if (!filter(host)) return fail("download recusado: host fora da lista (" + host + ")");
  // Another reader of the same text must not see another host.
  std::string plain = split_host(url, sep + 3);
  if (!equals_ignoring_ascii_case(plain, host))
    return fail("download recusado: host fora da lista (" + plain + ")");
  return Ok{};
}

Result<std::string> follow_redirect(std::string_view current,
                                    const std::optional<std::string>& location) {
  if (!location) return fail("redirecionamento sem Location em " + std::string(current));
  const std::string& loc = *location;
  if (loc.starts_with('/')) {
    std::size_t sep = current.find("://");
    if (sep == std::string_view::npos) return fail("endereço atual inválido");
    std::string_view rest = current.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    return std::string(current.substr(0, sep)) + "://" + std::string(authority) + "/" +
           loc.substr(1);
  }
  if (loc.starts_with("https://")) return loc;
  return fail("redirecionamento para um endereço não aceito: " + loc);
}

bool file_matches_pin(const fs::path& path, std::uint64_t size, std::string_view sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  // The size is compared first because it costs one lookup, while the digest has to read the whole
  // file. A missing file or any error counts as no match, which makes download_verified fetch it.
  std::uintmax_t actual = fs::file_size(path, ec);
  if (ec || actual != size) return false;
  auto digest = file_sha256_hex(path);
  return digest && equals_ignoring_ascii_case(*digest, sha256);
}

// ---- One request -----------------------------------------------------------

// One transfer driven by a private multi handle, so that the body can be
// pulled piece by piece by the caller's loop.
struct DownloadResponse::Impl {
  // Given to the easy handle by pointer, so it has to live as long as the transfer. As a member it
  // is released after the destructor's body has cleaned up that handle.
  CurlUrl url;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* resolve = nullptr;  // must outlive the transfer
  curl_slist* headers = nullptr;  // the same
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Received body not yet read; the transfer pauses while it holds a chunk.
  std::string pending;
  // Start of the unread part of `pending`; the bytes before it have already been handed to the
  // caller.
  std::size_t offset = 0;
  // Set by on_body when it refuses a piece, and cleared by read() once the buffer is empty.
  bool paused = false;

  int block_status = 0;  // status of the header block being received
  // Location of the block being received; it reaches `location` when a final block ends, so one
  // from a 1xx answer is dropped.
  std::optional<std::string> block_location;
  bool headers_done = false;
  // Set when the transfer has ended, well or badly, and also when the multi handle itself fails,
  // in which case `multi_error` holds the text.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;

  std::uint16_t status = 0;
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;

  ~Impl() {
    // libcurl wants the easy handle detached before either handle is cleaned up. The two lists
    // come last because the transfer refers to them without copying. Each step tests its pointer,
    // since send_download_request may give up halfway through the set-up.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (resolve) curl_slist_free_all(resolve);
    if (headers) curl_slist_free_all(headers);
  }

  std::size_t available() const { return pending.size() - offset; }

  // Goes from the most specific text to the least: a failure of the multi handle, then the detail
  // libcurl wrote to the error buffer, then the general text for the result code.
  std::string error_text() const {
    if (!multi_error.empty()) return multi_error;
    if (errbuf[0] != '\0') return std::string(errbuf.data());
    return curl_easy_strerror(result);
  }

  // libcurl calls this once for each complete header line. State is gathered per block and
  // published at the blank line that ends it, so the waiting loop in send_download_request sees a
  // finished set of headers.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new header block (1xx answers come before the real one).
      self->block_status = 0;
      self->block_location.reset();
      std::size_t sp = line.find(' ');
      // Makes sure three characters follow the space. In "HTTP/2 200" the space is at 6 and the
      // line has at least 10 characters, so the code is read from 7 to 9.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        std::string_view code = line.substr(sp + 1, 3);
        if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          self->block_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
      }
    } else if (line == "\r\n" || line == "\n") {
      // A block with a 1xx status, or with one that could not be read, does not end the wait for
      // headers.
      if (self->block_status >= 200) {
        self->headers_done = true;
        self->location = self->block_location;
      }
    } else if (std::size_t colon = line.find(':');
               colon != std::string_view::npos &&
               equals_ignoring_ascii_case(line.substr(0, colon), "location")) {
      std::string_view value = line.substr(colon + 1);
      trim_ows(value);
      // The first Location counts; one with other bytes counts as absent.
      if (!self->block_location && visible_ascii(value)) self->block_location = std::string(value);
    }
    // Any other count would make libcurl abort the transfer with a write error.
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    // The refused piece stays with libcurl, which delivers it again after the transfer is resumed.
    // The test comes before the append, so the buffer can pass kChunk by one piece: with 60000
    // bytes held, a piece of 16384 is still taken, giving 76384, and the next one pauses.
    if (self->available() >= kChunk) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->offset == self->pending.size()) {
      self->pending.clear();
      self->offset = 0;
    }
    self->pending.append(data, size * n);
    return size * n;
  }

  // One round of work on the transfer, waiting up to a second for activity.
  void pump(bool wait) {
    if (wait) {
      CURLMcode pc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (pc != CURLM_OK) {
        multi_error = curl_multi_strerror(pc);
        done = true;
        return;
      }
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      done = true;
      return;
    }
    int queued = 0;
    // The outcome of a transfer is reported through this queue, not by curl_multi_perform's return
    // value, which covers the multi handle alone.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
  }
};

// These members are defined here because destroying the unique_ptr needs the complete Impl. Moving
// a response leaves Impl at its heap address, so the pointers libcurl holds to it and to its error
// buffer stay valid. A moved-from response has no Impl and must not be used.
DownloadResponse::DownloadResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DownloadResponse::DownloadResponse(DownloadResponse&&) noexcept = default;
DownloadResponse& DownloadResponse::operator=(DownloadResponse&&) noexcept = default;
DownloadResponse::~DownloadResponse() = default;

std::uint16_t DownloadResponse::status() const {
  return impl_->status;
}

const std::optional<std::string>& DownloadResponse::location() const {
  return impl_->location;
}

std::optional<std::uint64_t> DownloadResponse::content_length() const {
  return impl_->content_length;
}

// Gives up to `capacity` bytes, and 0 at the end of the body, so `capacity` must be above zero or
// the caller would take the answer for the end. Bytes already received are handed out before an
// error that came after them is reported.
Result<std::size_t> DownloadResponse::read(char* buffer, std::size_t capacity) {
  Impl& t = *impl_;
  bool first = true;
  while (t.available() == 0) {
    if (t.done) {
      if (t.result != CURLE_OK || !t.multi_error.empty()) return fail(t.error_text());
      return std::size_t{0};
    }
    if (t.paused) {
      // Cleared before the call, because on_body may run inside it and set the flag again.
      t.paused = false;
      // May hand over the held chunk at once, through on_body.
      CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT);
      if (rc != CURLE_OK) return fail(std::string(curl_easy_strerror(rc)));
      // The next round then works on the resumed transfer at once instead of polling first.
      first = true;
      continue;
    }
    t.pump(!first);
    first = false;
  }
  // A small `capacity` leaves the rest in `pending` for the next call, which returns it without
  // touching the network.
  std::size_t n = std::min(capacity, t.available());
  std::memcpy(buffer, t.pending.data() + t.offset, n);
  t.offset += n;
  return n;
}

// Sends one GET and returns once the final headers are in; part of the body may already be
// buffered by then. It checks neither the host nor the status, which is open_download's work. On
// an early return the unique_ptr releases whatever has been set up so far.
Result<DownloadResponse> send_download_request(std::string_view url, bool stream_to_file,
                                               const RequestOptions& options) {
  curl_init_once();
  auto settings = current_settings();
  auto parsed = parse_url(url);
  if (!parsed) return fail(std::move(parsed).error());

  auto t = std::make_unique<DownloadResponse::Impl>();
  t->url = std::move(*parsed);
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return fail(std::string("falha no download: sem memória"));

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_CURLU, t->url.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects come back as ordinary answers, so that open_download can check each new address
  // before connecting to it.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's "200" answer to CONNECT would pass through on_header and be taken for the
  // server's headers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const std::string& ca_file = options.ca_file.empty() ? settings->ca_file : options.ca_file;
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());

  for (const std::string& entry : settings->resolve) {
    // On failure the append returns null and leaves the old list untouched, so the member is
    // replaced after the test and the destructor can still free what was built.
    curl_slist* grown = curl_slist_append(t->resolve, entry.c_str());
    if (!grown) return fail(std::string("falha no download: sem memória"));
    t->resolve = grown;
  }
  if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
  for (const std::string& line : options.headers) {
    curl_slist* grown = curl_slist_append(t->headers, line.c_str());
    if (!grown) return fail(std::string("falha no download: sem memória"));
    t->headers = grown;
  }
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (stream_to_file) {
    // A streamed file has no limit on its total time; it fails when less than one byte per second
    // arrives for this long. libcurl counts in whole seconds, so 1500 ms rounds up to 2, and the
    // minimum of 1 keeps a zero from switching the check off.
    long secs = static_cast<long>(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(settings->read_timeout).count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, secs);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings->read_timeout.count()));
  } else {
    // Here the limit covers the whole transfer, body included, so it keeps running while the
    // caller reads.
    auto limit = options.total_timeout.value_or(settings->total_timeout);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &DownloadResponse::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DownloadResponse::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (CURLMcode mc = curl_multi_add_handle(t->multi, e); mc != CURLM_OK) {
    return fail("falha no download: " + std::string(curl_multi_strerror(mc)));
  }
  bool first = true;
  while (!t->headers_done && !t->done) {
    t->pump(!first);
    first = false;
  }
  // An error that arrives in the same round as the headers fails the request here. A short answer
  // that has already ended well goes on, with its body waiting in `pending`.
  if (t->done && (t->result != CURLE_OK || !t->multi_error.empty())) {
    return fail("falha no download: " + t->error_text());
  }
  if (!t->headers_done) return fail(std::string("falha no download: resposta sem cabeçalho"));
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t->status = static_cast<std::uint16_t>(code);
  // libcurl reports -1 when the length is unknown, and content_length then stays empty.
  curl_off_t length = -1;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    t->content_length = static_cast<std::uint64_t>(length);
  return DownloadResponse(std::move(t));
}

// ---- Downloads ---------------------------------------------------------------

namespace {

// Requests `url` and follows up to four redirects, every address passing the
// URL check; gives the 200 response with its body unread.
Result<DownloadResponse> open_download(std::string url, const HostFilter& filter,
                                       bool stream_to_file) {
  for (int round = 1;; ++round) {
    if (auto ok = check_download_url(url, filter); !ok) return fail(ok.error());
    auto response = send_download_request(url, stream_to_file);
    if (!response) return fail(std::move(response).error());
    std::uint16_t status = response->status();
    if (status >= 300 && status <= 399) {
      // Tested before the next address is worked out: a redirect answering the fifth request ends
      // the download, whatever its Location says.
      if (round == kMaxRequests) {
        return fail("o download passou de " + std::to_string(kRedirectLimit) +
                    " redirecionamentos");
      }
      auto next = follow_redirect(url, response->location());
      if (!next) return fail(std::move(next).error());
      url = std::move(*next);
      continue;
    }
    if (status != 200) return fail("o download respondeu HTTP " + std::to_string(status));
    return response;
  }
}

// One download per destination at a time in this process: two at once would
// share the part file, each removing or renaming the other's. The second
// waits for the first and then finds the file in place.
class DestinationTurn {
 public:
  explicit DestinationTurn(const fs::path& dest) : key_(key_of(dest)) {
    std::unique_lock lock(mu());
    // Waits for this one path; downloads to other destinations go on side by side. A thread that
    // already holds the turn for a path must not ask for it again, as it would wait for itself.
    done().wait(lock, [&] { return !busy().contains(key_); });
    busy().insert(key_);
  }
  DestinationTurn(const DestinationTurn&) = delete;
  DestinationTurn& operator=(const DestinationTurn&) = delete;
  ~DestinationTurn() {
    {
      std::lock_guard lock(mu());
      busy().erase(key_);
    }
    // All waiters share one condition variable though they wait for different paths, so waking a
    // single one could pick a thread whose path is still busy.
    done().notify_all();
  }

 private:
  static fs::path key_of(const fs::path& dest) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dest, ec);
    // Spellings such as "a/./b" and "a/b" give the same key. The work is purely on the text, so
    // two paths that meet through a symbolic link count as different.
    return (ec ? dest : absolute).lexically_normal();
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& done() {
    static std::condition_variable c;
    return c;
  }
  static std::set<fs::path>& busy() {
    static std::set<fs::path> paths;  // guarded by mu()
    return paths;
  }
  const fs::path key_;
};

// The streaming part of download_verified, from the request on; the caller
// removes the part file when this fails.
Result<void> fetch_into_part(std::string_view url, const HostFilter& filter, const fs::path& dest,
                             const fs::path& part, std::uint64_t size, std::string_view sha256,
                             std::string_view label) {
  // The request comes before the file is created, so a refused address or an error status leaves
  // nothing on disk.
  auto response = open_download(std::string(url), filter, true);
  if (!response) return fail(std::move(response).error());

  const std::string part_text = path_text(part);
  // O_EXCL makes the open fail if anything already has this name, a symbolic link included;
  // download_verified removes leftovers just before.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return fail("falha ao gravar " + part_text + ": " + os_error(errno));

  Sha256 hasher;
  std::uint64_t total = 0;
  std::vector<char> buffer(kChunk);
  while (true) {
    auto got = response->read(buffer.data(), buffer.size());
    if (!got) return fail("download interrompido: " + got.error());
    if (*got == 0) break;
    total += *got;
    // Checked before the write, so the part file never grows beyond the pinned size, however much
    // the server sends.
    if (total > size) {
      return fail(std::string(label) + " passou de " + std::to_string(size) + " bytes");
    }
    std::string_view chunk(buffer.data(), *got);
    hasher.update(chunk);
    if (auto w = write_all_or_text(fd.get(), chunk); !w) {
      return fail("falha ao gravar " + part_text + ": " + w.error());
    }
  }
  if (total != size) {
    return fail(std::string(label) + " tem " + std::to_string(total) + " bytes; o fixado é " +
                std::to_string(size));
  }
  std::string computed = sha256_hex(hasher.finish());
  if (!equals_ignoring_ascii_case(computed, sha256)) {
    return fail(std::string(label) + ": sha256 não confere (fixado " + std::string(sha256) +
                ", baixado " + computed + ")");
  }
  // On disk before it takes the destination's name, so a crash never leaves
  // a short file under it.
  while (sync_file(fd.get()) != 0) {
    if (errno != EINTR) return fail("falha ao gravar " + part_text + ": " + os_error(errno));
  }
  // release() hands the descriptor over first, so that UniqueFd does not close it a second time.
  // On Linux the descriptor is gone even when close reports EINTR, which is why that case is not
  // repeated.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return fail("falha ao gravar " + part_text + ": " + os_error(errno));
  }
  if (rename_file(part.c_str(), dest.c_str()) != 0) {
    return fail("falha ao publicar " + path_text(dest) + ": " + os_error(errno));
  }
  return Ok{};
}

}  // namespace

Result<void> download_verified(std::string_view url, const HostFilter& filter, const fs::path& dest,
                               std::uint64_t size, std::string_view sha256,
                               std::string_view label) {
  // A pin without its release's size and digest can match no file: nothing
  // is fetched, so an unset pin never costs a connection.
  if (size == 0 || sha256.empty()) {
    return fail(std::string(label) + " não tem tamanho e sha256 fixados; nada foi baixado");
  }
  // A first look without taking a turn: a file that already matches is accepted without waiting
  // for another download.
  if (file_matches_pin(dest, size, sha256)) return Ok{};
  DestinationTurn turn(dest);
  // A download that ran meanwhile may have put it in place.
  if (file_matches_pin(dest, size, sha256)) return Ok{};

  fs::path folder = dest.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("falha ao criar " + path_text(folder) + ": " + os_error_text(ec));
  }
  // The part file sits in the destination's own folder, which keeps the final rename within one
  // directory: "bin/tool" is written as "bin/tool.part".
  fs::path part = folder / (utf8_lossy(dest.filename().native()) + ".part");
  std::error_code ignored;
  // A part file left by an interrupted run would make the exclusive open fail. Downloads start
  // from the beginning, so nothing in it is of use.
  fs::remove(part, ignored);

  auto done = fetch_into_part(url, filter, dest, part, size, sha256, label);
  if (!done) fs::remove(part, ignored);
  return done;
}

CmdResult<std::string> download_asset(std::string_view name, std::string_view url,
                                      std::uint64_t size, std::string_view sha256) {
  if (size == 0 || sha256.empty()) {
    return fail(
        CommandError(std::string(name) + " não tem tamanho e sha256 fixados; nada foi baixado"));
  }
  auto response = open_download(std::string(url), is_release_asset_host, false);
  if (!response) return fail(CommandError(std::move(response).error()));

  std::string bytes;
  // The pinned size is capped by the limit, so a huge number in the pin cannot reserve more than
  // that. The extra byte is the one that shows an answer is too long.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, kAssetMemoryLimit)) + 1);
  std::vector<char> buffer(kChunk);
  // Reading stops one byte past the limit.
  while (bytes.size() <= kAssetMemoryLimit) {
    // Inside the loop this is at least 1, because the size is at most the limit. A request for
    // zero bytes would look like the end of the body.
    std::size_t want = std::min(buffer.size(), kAssetMemoryLimit + 1 - bytes.size());
    auto got = response->read(buffer.data(), want);
    if (!got) return fail(CommandError("download interrompido: " + got.error()));
    if (*got == 0) break;
    bytes.append(buffer.data(), *got);
  }
  if (bytes.size() > kAssetMemoryLimit) {
    return fail(
        CommandError("o download passou de " + std::to_string(kAssetMemoryLimit) + " bytes"));
  }
  // Comparing the length first gives a clearer message for a cut or replaced file than a digest
  // mismatch would.
  if (bytes.size() != size) {
    return fail(CommandError(std::string(name) + ": o download tem " +
                             std::to_string(bytes.size()) + " bytes, o manifesto fixa " +
                             std::to_string(size)));
  }
  std::string computed = sha256_hex(std::string_view(bytes));
  if (!equals_ignoring_ascii_case(computed, sha256)) {
    return fail(CommandError(std::string(name) + ": sha256 não confere (manifesto " +
                             std::string(sha256) + ", baixado " + computed + ")"));
  }
  return bytes;
}

}  // namespace kestrun::setup
