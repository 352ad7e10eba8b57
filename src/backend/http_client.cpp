// libcurl behind the backend's HTTP client.
//
// Each exchange runs on the calling thread. The easy handle is driven through its own multi handle
// in short polls rather than by curl_easy_perform, because an idle easy transfer only wakes (and
// calls its progress callback) once a second, too rarely to honour a stop within 200 ms.
#include "src/backend/http_client.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/text.hpp"

namespace nivora::backend {

namespace {

// Sends HTTP requests through libcurl and turns each outcome into a status, a body and, when
// something broke, a failure. HttpClient::send checks the headers, takes a Transfer from the pool
// in Impl, resets it, sets its options and drives it until it finishes, fails or is stopped. The
// callbacks work on an Exchange on send's stack, so requests share no state through them; what
// they do share is the idle pool, guarded by a mutex. A client comes from create, which
// initialises libcurl first. The remaining functions check header bytes, split URLs and name
// methods and status codes.
constexpr std::size_t kIdleHandlesKept = 16;
constexpr long kKeepAliveSeconds = 15;

void global_init_once() {
  static std::once_flag once;
  // The global setup must finish before a handle is made; call_once makes concurrent callers wait
  // for the first, and later calls do nothing.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One reusable transfer: the easy handle keeps its connections alive inside its multi handle.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Transfer() {
    // The easy handle goes before the multi handle, the order libcurl asks for. Either may be null
    // when take() could make only one of them.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// State of one send() call, which libcurl's callbacks reach through their user pointer. Both it
// and the request it points to outlive the transfer, because send() blocks until the transfer is
// removed.
struct Exchange {
  HttpResponse response;
  const StopCheck* stop = nullptr;
  // Tells a stop apart from other aborts: libcurl reports only that a callback aborted, so send()
  // looks at this flag before the result code.
  bool stopped = false;
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (const auto& sink = exchange->request->body_sink) {
    // The headers are complete by the time body bytes come, so the status and the declared length
    // can be read here.
    long status = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t declared = -1;
    curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // libcurl gives -1 when the reply declared no length, which becomes nullopt; a declared 0
    // stays 0.
    const std::optional<std::uint64_t> length =
        declared >= 0 ? std::optional(static_cast<std::uint64_t>(declared)) : std::nullopt;
    // Returning less than the chunk's size makes libcurl end the transfer with a write error, so a
    // refusal returns 0.
    return sink(static_cast<std::uint16_t>(status), length, std::string_view(data, size * count)) ? size * count : 0;
  }
  exchange->response.body.append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  // An empty std::function would throw when called, so it is tested first; a request without a
  // stop check just runs on.
  if (*exchange->stop && (*exchange->stop)()) {
    exchange->stopped = true;
    return 1;  // abort the transfer
  }
  return 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list untouched. The member
    // changes only on success, so the destructor still frees what was built.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

// A connect timeout and a whole-exchange timeout share one libcurl code, so both come out as
// timeout. The stopped kind is never produced here; send() decides it from the Exchange flag.
TransportFailure failure_from(CURLcode code, const char* error_buffer) {
  TransportFailure failure;
  failure.kind = code == CURLE_OPERATION_TIMEDOUT ? TransportFailureKind::timeout : TransportFailureKind::other;
  // The buffer has the details of this transfer but may be empty; then the generic text for the
  // code is used.
  failure.description = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  return failure;
}

// Connections are opened close-on-exec at once: a program the application starts (a command, the
// in-app browser's web processes, which WebKit starts with the descriptors it inherits) must never
// hold a connection to the backend, not even for the moment between the socket's creation and a flag.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The descriptors open in this process that a started program would inherit.
std::vector<int> inheritable_descriptors() {
  std::vector<int> found;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(folder)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, and the standard streams 0 to 2, which stay
      // inheritable.
      if (end == entry->d_name || *end != '\0' || fd <= 2) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      // F_GETFD fails when the descriptor was closed after it was listed, and such an entry is
      // dropped.
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(static_cast<int>(fd));
    }
    ::closedir(folder);
  }
  return found;
}

// A multi handle opens a socket pair of its own to be woken with, without close-on-exec and with no
// way to ask for it; what appeared while the handles were made gets the flag here.
void close_on_exec_since(const std::vector<int>& before) {
  for (const int fd : inheritable_descriptors()) {
    // With 5 and 7 open before and 5, 7, 9 and 10 now, only 9 and 10 get the flag.
    if (std::ranges::find(before, fd) == before.end()) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::put:
      return "PUT";
  }
  return "GET";
}

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    // Plain char may be signed, and a UTF-8 byte such as 0xD1 would then compare as negative and
    // be refused; as unsigned it is 209 and passes.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  std::mutex mutex;
  // A transfer taken out of here belongs to one send() until it is given back, so two threads
  // never drive the same handle.
  std::vector<std::unique_ptr<Transfer>> idle;

  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto transfer = std::move(idle.back());
        idle.pop_back();
        return transfer;
      }
    }
    // Made outside the lock, so other requests can take and return transfers meanwhile.
    auto transfer = std::make_unique<Transfer>();
    const std::vector<int> before = inheritable_descriptors();
    transfer->multi = curl_multi_init();
    transfer->easy = curl_easy_init();
    close_on_exec_since(before);
    if (transfer->multi == nullptr || transfer->easy == nullptr) return nullptr;
    return transfer;
  }

  void give_back(std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex);
    // With 16 already idle the transfer is not stored, and its destructor closes its connections.
    if (idle.size() < kIdleHandlesKept) idle.push_back(std::move(transfer));
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  global_init_once();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Building one transfer up front proves that libcurl works at all.
  auto probe = impl->take();
  if (!probe) return std::unexpected(std::string("failed to build HTTP client"));
  // The probe joins the pool, so the first request uses it instead of making another.
  impl->give_back(std::move(probe));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::expected<HttpResponse, TransportFailure> HttpClient::send(const HttpRequest& request) {
  // A CR or LF in a name or value would end the header line early, so the request is refused
  // before a handle is taken. The error text carries the header's name, not its value.
  for (const auto& header : request.headers) {
    if (!valid_header_value(header.value) || !valid_header_value(header.name)) {
      return std::unexpected(TransportFailure{TransportFailureKind::other, "invalid header value: " + header.name});
    }
  }
  if (request.stop && request.stop())
    return std::unexpected(TransportFailure{TransportFailureKind::stopped, "stopped"});

  auto transfer = impl_->take();
  if (!transfer) return std::unexpected(TransportFailure{TransportFailureKind::other, "failed to build HTTP client"});
  CURL* easy = transfer->easy;
  // Clears the previous request's options, including pointers to its finished Exchange, but keeps
  // live connections. Every option needed must therefore be set again below.
  curl_easy_reset(easy);

  Exchange exchange;
  exchange.stop = &request.stop;
  exchange.request = &request;
  exchange.easy = easy;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  bool built = true;
  for (const auto& header : request.headers) built = built && headers.add(header.name + ": " + header.value);
  if (request.body) {
    built = built && headers.add("Content-Type: " + request.content_type);
  } else {
    built = built && headers.add("Content-Type:");  // no form type on a bodiless POST
  }
  built = built && headers.add("Expect:");  // the whole body goes at once, no 100-continue round trip
  if (!built) return std::unexpected(TransportFailure{TransportFailureKind::other, "out of memory"});

  const auto& options = impl_->options;
  auto timeout = options.total_timeout;
  // A request can only shorten the limit: with the default 180 s, 12 s gives 12 s, while 200 s
  // leaves 180 s.
  if (request.timeout && *request.timeout < timeout) timeout = *request.timeout;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  // libcurl reads 0 as no limit at all, so a zero or negative timeout is raised to 1 ms.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
  switch (request.method) {
    case HttpMethod::get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    case HttpMethod::put:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // The body is sent from memory exactly as for POST; only the method word on the request line
      // changes.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }
  if (request.body) {
    // Setting POSTFIELDS below switches libcurl to POST, so the method word is pinned to GET.
    if (request.method == HttpMethod::get) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method != HttpMethod::get) {
    // Without an explicit empty body libcurl would ask its read callback for data, which reads
    // standard input by default.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  CURLM* multi = transfer->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    // This return destroys the transfer instead of putting it back in the pool.
    return std::unexpected(TransportFailure{TransportFailureKind::other, "failed to start the request"});
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    // Checked on every round, while on_progress covers the time spent inside curl_multi_perform.
    if (request.stop && request.stop()) {
      exchange.stopped = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      // Gives the failed drive a non-OK code, so it is reported below like any other transport
      // failure.
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // The transfer's own result comes only through this queue; running reaching 0 says that it
      // ended, not whether it succeeded.
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    // Returns early on socket activity and otherwise after 50 ms, which bounds how long a stop
    // goes unnoticed while the connection is idle.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kStopPollInterval.count()), nullptr);
  }
  // Read before the transfer goes back to the pool, where another thread may take and reset it at
  // once.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection, so an abandoned reply is never read.
  curl_multi_remove_handle(multi, easy);
  // The error buffer and the header list die with this call while the handle lives on, so it must
  // not keep pointing to them.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  impl_->give_back(std::move(transfer));

  if (exchange.stopped) {
    const TransportFailure stopped{TransportFailureKind::stopped, "stopped"};
    // A status of 0 means that no reply had begun, so the stop is the error. A stop in the middle
    // of a 200 reply instead returns status 200, the body received so far and a body_failure.
    if (status == 0) return std::unexpected(stopped);
    exchange.response.status = static_cast<std::uint16_t>(status);
    exchange.response.body_failure = stopped;
    return std::move(exchange.response);
  }
  if (result != CURLE_OK && status == 0) return std::unexpected(failure_from(result, error_buffer));
  exchange.response.status = static_cast<std::uint16_t>(status);
  if (result != CURLE_OK) exchange.response.body_failure = failure_from(result, error_buffer);
  return std::move(exchange.response);
}

std::optional<UrlParts> parse_url_parts(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<UrlParts> parsed;
  const std::string copy(text);
  if (curl_url_set(url, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parsed = UrlParts{scheme, base::ascii_lower(host)};
    }
    // Frees whichever strings were filled in, also when only the scheme was found; curl_free
    // accepts null.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  return parsed;
}

// The views point to string literals, so they stay valid for the whole run. Codes not listed, such
// as 0 or 306, take the default.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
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
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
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
    case 305:
      return "Use Proxy";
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
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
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
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace nivora::backend
