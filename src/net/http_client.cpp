/*
 * Runs HTTP requests on one network thread per client, using libcurl's multi interface. send()
 * wraps a request in a Transfer, arms its timers and cancel hook and queues it; run() prepares an
 * easy handle for it and drives it until complete() picks the outcome and finish() calls the
 * callback. Timers and cancellation do not touch curl handles: they set atomic flags on the
 * Transfer and wake the loop, which acts on them in check_aborts(). The mutex covers the queue and
 * the stopping flag; the active map belongs to the network thread.
 */
#include "net/http_client.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/memory_lock.h"

namespace kestro::net {
namespace {

// Why a transfer was ended from outside curl. kNone has to stay 0, because the flag in Transfer is
// tested against 0.
enum class Abort : int { kNone = 0, kTimeout, kConnectTimeout, kCancelled, kClosed };

// Header lines arrive with their line ending, so the back also loses CR and LF: " text/html\r\n"
// becomes "text/html".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  // curl's global set-up must run once per process, and clients may be created on several threads
  // at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback companions must never be reached through a proxy from the
// environment; the user's own no_proxy list still counts.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// Sorts curl's failures into those a later try may get past and the rest. The answer only sets the
// error's class; nothing in this client retries.
bool transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// The kind travels as a plain int in Error, and failure_kind() turns it back into the enum.
Error with_kind(Error error, FailureKind kind) {
  error.kind = static_cast<int>(kind);
  return error;
}

Error abort_error(Abort why) {
  switch (why) {
    case Abort::kTimeout:
      return with_kind(Error(std::string(kTimedOut), ErrorClass::kTransient), FailureKind::kTimedOut);
    case Abort::kConnectTimeout:
      // A passed connect deadline is reported as a failed connection, not as a time-out, in line
      // with curl_failure_kind().
      return with_kind(Error(std::string(kConnectTimedOut), ErrorClass::kTransient), FailureKind::kConnectFailed);
    case Abort::kCancelled:
      return Error(std::string(kRequestCancelled));
    // Reached for kClosed; callers rule out kNone beforehand.
    default:
      return Error(std::string(kClientClosed));
  }
}

FailureKind curl_failure_kind(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return FailureKind::kConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      // If time ran out before any request could be sent, the server was not reached, so it counts
      // as a failed connection.
      return connected ? FailureKind::kTimedOut : FailureKind::kConnectFailed;
    default:
      return FailureKind::kOther;
  }
}

}  // namespace

// Matches the known numbers one by one instead of casting, so an error with any other number reads
// as kOther and not as an invalid enum value.
FailureKind failure_kind(const Error& error) {
  switch (error.kind) {
    case static_cast<int>(FailureKind::kConnectFailed):
      return FailureKind::kConnectFailed;
    case static_cast<int>(FailureKind::kTimedOut):
      return FailureKind::kTimedOut;
    case static_cast<int>(FailureKind::kBodyTooLong):
      return FailureKind::kBodyTooLong;
    case static_cast<int>(FailureKind::kAddressRefused):
      return FailureKind::kAddressRefused;
    default:
      return FailureKind::kOther;
  }
}

// The text comes from this table, not from the server, since HTTP/2 responses carry no reason
// phrase. An unknown code gives an empty view, which the two functions below render differently.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// 404 gives "404 Not Found"; a code without a phrase, such as 299, gives just "299".
std::string status_text(int status) {
  const std::string_view reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Always has a second part: 299 gives "299 <unknown status code>".
std::string status_with_reason(int status) {
  const std::string_view reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// Names were lower-cased when stored, so lowering the key makes the search ignore case. Of
// repeated headers, the first is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string key = ascii::to_lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

namespace {

// The scheme, host and port of an address (the port filled in from the
// scheme when the address names none).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Gives nothing when the address cannot be parsed or lacks one of the parts. CURLU_DEFAULT_PORT
// fills in the scheme's port, so an https address without a port equals the same one with :443.
std::optional<Origin> url_origin(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<Origin> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = Origin{ascii::to_lower(scheme), ascii::to_lower(host), port};
  }
  // curl allocates each part it returns. Parts that were not reached are still null, which
  // curl_free accepts, so this covers the failure paths too.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

}  // namespace

// All that one request needs, from send() to its callback. curl keeps raw pointers into it
// (callback data, error buffer, lists, body), so it must stay at one address and outlive the work
// on its easy handle. The queue owns it first, then the active map.
struct Transfer {
  HttpRequest request;
  std::function<void(Result<HttpResponse>)> done;
  HttpResponse response;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::atomic<int> abort{0};
  // Set right before a request goes out, once its connection is ready.
  std::atomic<bool> connected{false};
  // Ends nothing by itself: check_aborts() acts on it only while `connected` is false, so a
  // deadline that fires after connecting has no effect.
  std::atomic<bool> connect_deadline_passed{false};
  // curl's callbacks can only signal a general failure, so this flag, the next one and `refused`
  // keep the real reason for complete(). A refused redirect is stored in `refused` as well.
  bool stopped_by_receiver = false;
  bool body_too_long = false;
  std::optional<Error> refused;  // the first address admit_address refused
  std::size_t body_bytes = 0;
  bool status_read = false;
  int last_status = 0;  // the status line of the latest response head
  // 0 means that no timer was set, and finish() then skips the cancel; the same holds for the two
  // fields below.
  TimerId timer = 0;
  TimerId connect_timer = 0;
  std::uint64_t cancel_registration = 0;

  // The exchange succeeds only from 0, so the first reason stays: a time-out after a cancellation
  // does not change the reported error.
  void request_abort(Abort why) {
    int none = 0;
    abort.compare_exchange_strong(none, static_cast<int>(why));
  }

  // Runs when the easy handle is not in the multi handle: complete() takes it out first, and a
  // transfer that failed in prepare() was not added.
  ~Transfer() {
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts)
      : options(std::move(opts)),
        scheduler(options.scheduler != nullptr ? options.scheduler : &real_scheduler()),
        no_proxy(no_proxy_list()) {
    global_init();
    multi = curl_multi_init();
  }

  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // The network thread keeps the Impl alive until it returns, so the client
  // may be destroyed inside one of its own callbacks: the thread then winds
  // down on its own after that callback.
  static void start(const std::shared_ptr<Impl>& self) {
    // Kept apart from the constructor because the thread needs a shared pointer to the Impl, which
    // exists only after construction.
    self->thread = std::thread([self] { self->run(); });
  }

  void shutdown() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      curl_multi_wakeup(multi);
    }
    // A thread cannot join itself, so a client destroyed inside its own callback lets the thread
    // go instead.
    if (std::this_thread::get_id() == thread.get_id()) {
      thread.detach();
      return;
    }
    // Once this returns, every queued or active request has had its callback, with an error if it
    // was still pending.
    thread.join();
  }

  // curl_multi_wakeup may be called from another thread while the loop is polling.
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void submit(std::shared_ptr<Transfer> t);
  void run();
  Status prepare(Transfer& t);
  void finish(std::shared_ptr<Transfer> t, Result<HttpResponse> result);
  void complete(CURL* easy, CURLcode code);
  void check_aborts();

  static size_t on_header(char* data, size_t size, size_t n, void* user);
  static size_t on_body(char* data, size_t size, size_t n, void* user);
  static int on_connected(void* user, char*, char*, int, int);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);

  // Declared before `scheduler`, whose initializer reads it. The scheduler is not owned and must
  // outlive the Impl.
  HttpClientOptions options;
  Scheduler* scheduler;
  std::string no_proxy;

  std::mutex mu;
  CURLM* multi = nullptr;
  bool stopping = false;
  std::deque<std::shared_ptr<Transfer>> incoming;

  // Network thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::thread thread;
};

// curl calls this once per header line, status lines included. Returning fewer bytes than were
// given would end the transfer.
size_t HttpClient::Impl::on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim 100).
    t->response.headers.clear();
    if (const auto blank = line.find(' '); blank != std::string_view::npos) {
      // Takes the three characters after the first blank: "HTTP/1.1 302 Found" gives 302.
      t->last_status = std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so a value with colons of its own, such as an address, stays
    // whole.
    t->response.headers.emplace_back(ascii::to_lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t HttpClient::Impl::on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Returning less than the chunk's length makes curl end the transfer with a write error;
  // complete() then reports the abort reason instead.
  if (t->abort.load() != 0) return 0;
  // Filled in at the first chunk, so that on_chunk sees the status along with the headers.
  if (!t->status_read) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->response.status = static_cast<int>(code);
    t->status_read = true;
  }
  const std::size_t limit = t->request.max_body_bytes;
  // Compares with the room left, so no sum can overflow; body_bytes never passes a set limit, so
  // the subtraction cannot wrap. With a limit of 100 and 90 bytes read, a chunk of 10 is taken and
  // one of 11 is refused whole. A limit of 0 means none.
  if (limit != 0 && len > limit - t->body_bytes) {
    t->body_too_long = true;
    return 0;
  }
  t->body_bytes += len;
  // With a receiver, chunks go to it alone and response.body stays empty.
  if (t->request.on_chunk) {
    if (!t->request.on_chunk(t->response, std::string_view(data, len))) {
      t->stopped_by_receiver = true;
      return 0;
    }
  } else {
    t->response.body.append(data, len);
  }
  return len;
}

int HttpClient::Impl::on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected.store(true);
  if (!t->request.same_origin_redirects_only) return CURL_PREREQFUNC_OK;
  // Called before every request of the transfer, each redirect's included:
  // the URL about to be requested must keep the first one's origin.
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return CURL_PREREQFUNC_OK;
  }
  // Compared with the address first asked for, not with the previous hop. The scheme is part of
  // the origin, so a redirect from http to https on the same host is refused too.
  const std::optional<Origin> first = url_origin(t->request.url);
  const std::optional<Origin> next = url_origin(url);
  if (first && next && *first == *next) return CURL_PREREQFUNC_OK;
  if (!t->refused) {
    const std::string where =
        next ? fmt::format("{}:{}", next->host, next->port) : std::string("an unreadable address");
    // last_status still belongs to the redirect answer that led here, so the text reads like "302
    // Found to host:port".
    t->refused = Error(fmt::format("{}: {} to {}", kRedirectRefused, status_text(t->last_status), where));
  }
  return CURL_PREREQFUNC_ABORT;
}

// curl calls this with the numeric address it is about to connect to, after name resolution, so
// the check applies to the real address and not to the host name. It can run several times in one
// transfer, as curl tries further addresses or follows a redirect.
curl_socket_t HttpClient::Impl::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  int port = 0;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    raw = &in->sin_addr;
    port = ntohs(in->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    raw = &in6->sin6_addr;
    port = ntohs(in6->sin6_port);
  }
  // A family other than IPv4 or IPv6 leaves `raw` null and is refused here.
  if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr) {
    if (!t->refused) t->refused = with_kind(Error("not an internet address"), FailureKind::kAddressRefused);
    return CURL_SOCKET_BAD;
  }
  if (Status admitted = t->request.admit_address(text, port); !admitted) {
    if (!t->refused) t->refused = with_kind(admitted.error(), FailureKind::kAddressRefused);
    return CURL_SOCKET_BAD;
  }
  // This callback replaces curl's own socket creation, so it has to open the socket itself.
  // SOCK_CLOEXEC keeps programs started by this process from inheriting it.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Builds the easy handle from the request. On failure, whatever was already created stays in the
// Transfer, whose destructor frees it.
Status HttpClient::Impl::prepare(Transfer& t) {
  const HttpRequest& r = t.request;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return fail("cannot create an HTTP transfer");
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Keeps curl from using signals, which do not suit a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Offers HTTP/2 over TLS only; plain http stays on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Limits both the first address and redirects to web schemes, so a redirect cannot lead to a
  // local file, for example.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // "*" turns off proxies for every host.
  curl_easy_setopt(e, CURLOPT_NOPROXY, r.direct ? "*" : no_proxy.c_str());
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (r.admit_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    // A reused connection would not pass through the open-socket callback, and so would skip
    // admit_address. The second option keeps this connection from being reused later.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  for (const auto& entry : r.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
  // curl does not copy this list or the header list; the Transfer holds both until it is
  // destroyed.
  if (t.resolve_list != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // Waiting for "100 Continue" only adds a round trip (or a second's stall
  // with servers that never send it).
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  // Parts take precedence: when there are any, r.body is not sent.
  if (!r.multipart.empty()) {
    t.mime = curl_mime_init(e);
    for (const auto& part : r.multipart) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        // curl reads the content while sending, so the file has to stay in place until the request
        // is done.
        if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK) {
          return fail(fmt::format("cannot read the upload file {}", part.file->string()));
        }
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      // Must follow curl_mime_filedata, which sets the file's base name as the part's file name;
      // this overrides it.
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // NOBODY also tells curl not to expect a body; changing the method name alone would leave it
    // waiting for one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // A POST without a body still sends a length of 0, while a DELETE without one sends no body at
    // all. A PUT with a body is set up like a POST, and its method name is replaced below.
    if (r.method == "POST" || !r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      // curl keeps this pointer without copying, so r.body must stay unchanged during the
      // transfer. The size set above lets the body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return ok();
}

void HttpClient::Impl::submit(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu);
    if (!stopping) {
      incoming.push_back(std::move(t));
      curl_multi_wakeup(multi);
      return;
    }
  }
  // Runs on the sender's thread and outside the lock, so the callback may use the client again
  // without a deadlock.
  auto done = std::move(t->done);
  done(fail(std::string(kClientClosed)));
}

// Every transfer that reached the network thread ends here. Timers and the cancel hook go first,
// then the callback is moved out, because freeing the transfer would destroy it. Nothing of the
// client is touched after the callback, which may destroy the client.
void HttpClient::Impl::finish(std::shared_ptr<Transfer> t, Result<HttpResponse> result) {
  if (t->timer != 0) scheduler->cancel(t->timer);
  if (t->connect_timer != 0) scheduler->cancel(t->connect_timer);
  if (t->cancel_registration != 0) t->request.cancel.forget(t->cancel_registration);
  auto done = std::move(t->done);
  t.reset();  // frees the transfer (and its buffers) before the caller runs
  if (done) done(std::move(result));
}

void HttpClient::Impl::complete(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  // The handle has already been completed, for instance by an abort.
  if (it == active.end()) return;
  auto t = std::move(it->second);
  active.erase(it);
  // An easy handle must leave the multi handle before finish() frees it.
  curl_multi_remove_handle(multi, easy);
  // A transfer that finished as its time-out fired counts as finished.
  const auto why = static_cast<Abort>(t->abort.load());
  if (code != CURLE_OK && why != Abort::kNone) {
    finish(std::move(t), fail(abort_error(why)));
    return;
  }
  if (code == CURLE_OK) {
    // Read here as well because a response without a body, such as a 204, does not reach on_body.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      t->response.effective_url = url;
    }
    HttpResponse response = std::move(t->response);
    finish(std::move(t), std::move(response));
    return;
  }
  // The recorded reasons are checked before curl's code, which would show just a write error, a
  // failed connection or an aborted callback.
  if (t->stopped_by_receiver) {
    finish(std::move(t), fail(std::string(kStoppedByReceiver)));
    return;
  }
  if (t->refused) {
    Error refused = std::move(*t->refused);
    finish(std::move(t), fail(std::move(refused)));
    return;
  }
  if (t->body_too_long) {
    const std::size_t limit = t->request.max_body_bytes;
    finish(std::move(t), fail(with_kind(Error(fmt::format("{}: more than {} bytes", kBodyTooLong, limit)),
                                        FailureKind::kBodyTooLong)));
    return;
  }
  // strerror gives the general text; the error buffer, when filled, adds the details of this
  // transfer.
  std::string message = curl_easy_strerror(code);
  if (t->errbuf[0] != '\0') message = fmt::format("{}: {}", message, t->errbuf);
  const FailureKind kind = curl_failure_kind(code, t->connected.load());
  finish(std::move(t),
         fail(with_kind(Error(std::move(message), transient(code) ? ErrorClass::kTransient : ErrorClass::kPermanent),
                        kind)));
}

void HttpClient::Impl::check_aborts() {
  // Collected first because complete() erases from the active map, which would invalidate the
  // loop's iterator.
  std::vector<CURL*> aborted;
  for (auto& [easy, t] : active) {
    if (t->connect_deadline_passed.load() && !t->connected.load()) t->request_abort(Abort::kConnectTimeout);
    if (t->abort.load() != 0) aborted.push_back(easy);
  }
  for (CURL* easy : aborted) complete(easy, CURLE_ABORTED_BY_CALLBACK);
}

void HttpClient::Impl::run() {
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> fresh;
    bool stop;
    {
      std::lock_guard lock(mu);
      // Swapping keeps the lock short, and callbacks run without it, so they may call send().
      fresh.swap(incoming);
      stop = stopping;
    }
    for (auto& t : fresh) {
      if (stop) t->request_abort(Abort::kClosed);
      // A request that was cancelled or timed out while queued ends here without reaching the
      // network.
      if (const auto why = static_cast<Abort>(t->abort.load()); why != Abort::kNone) {
        finish(std::move(t), fail(abort_error(why)));
        continue;
      }
      if (Status s = prepare(*t); !s) {
        finish(std::move(t), fail(s.error()));
        continue;
      }
      // Saved first, because the next line moves `t` into the map.
      CURL* easy = t->easy;
      active.emplace(easy, std::move(t));
      curl_multi_add_handle(multi, easy);
    }
    // No request can join the queue once `stopping` is set, so ending the active ones leaves
    // nothing behind.
    if (stop) {
      for (auto& [easy, t] : active) t->request_abort(Abort::kClosed);
      check_aborts();
      return;
    }
    check_aborts();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      // Both fields are passed by value, since curl's message is no longer valid once the handle
      // is removed.
      if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
    }
    check_aborts();
    // Sleeps until there is socket activity, a wake-up or one second has passed. A wake-up sent
    // before the call is not lost: it makes this poll return at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl::start(impl_);
}

HttpClient::~HttpClient() { impl_->shutdown(); }

void HttpClient::send(HttpRequest request, std::function<void(Result<HttpResponse>)> done) {
  expect_no_memory_lock("an HTTP request");
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  // Weak pointers keep a pending timer or a long-lived cancel token from holding the client or the
  // transfer alive.
  std::weak_ptr<Impl> weak_impl = impl_;
  std::weak_ptr<Transfer> weak_t = t;
  auto abort_with = [weak_impl, weak_t](Abort why) {
    auto transfer = weak_t.lock();
    auto impl = weak_impl.lock();
    if (!transfer || !impl) return;
    transfer->request_abort(why);
    impl->wake();
  };
  // Timers are set here, before the network thread sees the request, so a
  // test that advances its clock right after send() already hits them.
  if (t->request.timeout > Duration::zero()) {
    // Counts from send(), so time spent in the queue is part of it; a duration of zero sets no
    // timer.
    t->timer = impl_->scheduler->call_after(t->request.timeout, [abort_with] { abort_with(Abort::kTimeout); });
  }
  if (t->request.connect_timeout > Duration::zero()) {
    t->connect_timer = impl_->scheduler->call_after(t->request.connect_timeout, [weak_impl, weak_t] {
      auto transfer = weak_t.lock();
      auto impl = weak_impl.lock();
      if (!transfer || !impl) return;
      transfer->connect_deadline_passed.store(true);
      impl->wake();
    });
  }
  t->cancel_registration = t->request.cancel.on_cancel([abort_with] { abort_with(Abort::kCancelled); });
  // From here the network thread owns the transfer. The timer ids and the registration are stored
  // before this, because finish() reads them on that thread.
  impl_->submit(std::move(t));
}

Result<HttpResponse> HttpClient::fetch(HttpRequest request) {
  // The answer is produced on this very thread, so waiting for it here would block forever.
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    return fail("HTTP fetch called from the client's own thread");
  }
  std::promise<Result<HttpResponse>> promise;
  auto future = promise.get_future();
  // Capturing by reference works because the wait below keeps this frame alive until the promise
  // is set.
  send(std::move(request), [&promise](Result<HttpResponse> r) { promise.set_value(std::move(r)); });
  return future.get();
}

HttpRequest get(std::string url, Duration timeout) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// The text is sent as given and is not checked to be valid JSON.
HttpRequest post_json(std::string url, std::string json, Duration timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(json);
  r.headers.emplace_back("Content-Type", "application/json");
  r.timeout = timeout;
  return r;
}

}  // namespace kestro::net
