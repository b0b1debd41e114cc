/*
 * Performs HTTP GET and POST requests through a libcurl that is loaded at run time, and hands each
 * response back as soon as its head is complete. A request checks the URL, sets up a transfer with
 * its own easy and multi handles, and steps it until the final header block has arrived; the
 * caller's reads then step the same transfer for the body. No background thread is involved, so a
 * transfer advances only while someone waits on it. libcurl's callbacks fill the transfer's
 * status, headers and body buffer, and a full buffer pauses it until the reader has emptied it.
 * Transfers of one agent share a pool that each of them keeps alive, so a response may outlive its
 * agent.
 */
#include "sdk/net/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/stop_gates.hpp"

namespace ovix::sdk::net {
namespace {

// The body a transfer holds before it pauses until the reader catches up.
constexpr std::size_t kHighWater = 64 * 1024;
// Upper limit of one wait in `pump`, and so roughly how long a cancellation can go unnoticed on an
// idle connection.
constexpr int kPollMs = 50;
// The library's run-time name (its ABI version has been 4 since 2006).
constexpr const char* kCurlLibrary = "libcurl.so.4";

// libcurl is opened on the client's first use rather than linked to the program: with the
// libraries it needs (TLS, IDN, SSH, Kerberos, LDAP and theirs) it was two thirds of what the
// dynamic loader mapped and relocated at every start, and most commands make no HTTP request.
struct Curl {
  // `decltype` takes the signatures from the curl header without evaluating the functions, so
  // these pointers are type-checked yet create no link-time reference to libcurl.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
  std::string missing;  // why the library is not usable; empty when it is
};

// Stores the symbol's address in `slot`. Only the first absent name is recorded in `missing`, so
// later failures do not overwrite it and the caller may bind the whole list before looking at the
// outcome.
template <typename F>
bool bind_symbol(void* library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  if (slot == nullptr && missing.empty()) missing = fmt::format("libcurl has no {}", name);
  return slot != nullptr;
}

Curl open_curl() {
  Curl c;
  // `RTLD_NOW` makes unresolved functions fail here, where the error can be reported, instead of
  // at some later call. `RTLD_LOCAL` keeps the library's symbols out of the lookups of libraries
  // loaded afterwards.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    c.missing =
        fmt::format("cannot load {}: {}", kCurlLibrary, why != nullptr ? why : "unknown error");
    return c;
  }
  // Kept open for the life of the process, as a linked library would be.
  bind_symbol(library, "curl_global_init", c.global_init, c.missing);
  bind_symbol(library, "curl_share_init", c.share_init, c.missing);
  bind_symbol(library, "curl_share_setopt", c.share_setopt, c.missing);
  bind_symbol(library, "curl_share_cleanup", c.share_cleanup, c.missing);
  bind_symbol(library, "curl_easy_init", c.easy_init, c.missing);
  bind_symbol(library, "curl_easy_setopt", c.easy_setopt, c.missing);
  bind_symbol(library, "curl_easy_getinfo", c.easy_getinfo, c.missing);
  bind_symbol(library, "curl_easy_pause", c.easy_pause, c.missing);
  bind_symbol(library, "curl_easy_strerror", c.easy_strerror, c.missing);
  bind_symbol(library, "curl_easy_cleanup", c.easy_cleanup, c.missing);
  bind_symbol(library, "curl_multi_init", c.multi_init, c.missing);
  bind_symbol(library, "curl_multi_add_handle", c.multi_add_handle, c.missing);
  bind_symbol(library, "curl_multi_remove_handle", c.multi_remove_handle, c.missing);
  bind_symbol(library, "curl_multi_perform", c.multi_perform, c.missing);
  bind_symbol(library, "curl_multi_info_read", c.multi_info_read, c.missing);
  bind_symbol(library, "curl_multi_poll", c.multi_poll, c.missing);
  bind_symbol(library, "curl_multi_strerror", c.multi_strerror, c.missing);
  bind_symbol(library, "curl_multi_cleanup", c.multi_cleanup, c.missing);
  bind_symbol(library, "curl_slist_append", c.slist_append, c.missing);
  bind_symbol(library, "curl_slist_free_all", c.slist_free_all, c.missing);
  bind_symbol(library, "curl_url", c.url, c.missing);
  bind_symbol(library, "curl_url_set", c.url_set, c.missing);
  bind_symbol(library, "curl_url_get", c.url_get, c.missing);
  bind_symbol(library, "curl_url_cleanup", c.url_cleanup, c.missing);
  bind_symbol(library, "curl_free", c.free, c.missing);
  // The order of the test matters: `global_init` may itself be null when a symbol was absent, and
  // it is called only if all of them were bound.
  if (c.missing.empty() && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    c.missing = "libcurl failed to initialise";
  }
  return c;
}

/// The library, opened and initialised on first use; `missing` tells why it cannot be used.
const Curl& lib() {
  // A function-local static is initialised once, with concurrent first callers waiting for it. A
  // failed load is kept just the same: it is not tried again in this process.
  static const Curl loaded = open_curl();
  return loaded;
}

HttpError error_of(HttpError::Kind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `tolower` is undefined for negative values other than EOF, which a plain `char` above
           // 127 can be; hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Line ends are stripped only at the back, because libcurl passes header lines with theirs
// attached: " 42\r\n" becomes "42". A bare "\r\n" becomes empty, which `on_header` takes as the
// end of a header block.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The connection pool, name cache and TLS sessions of one agent, shared by its transfers.
struct HttpAgent::Pool {
  // Stays null when libcurl is unusable or gives no share handle; `HttpAgent::request` tests for
  // that before it builds a transfer.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data. libcurl names the kind in its callbacks, and `lock`
  // and `unlock` must map it to the same element.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    if (!lib().missing.empty()) return;
    share = lib().share_init();
    if (share == nullptr) return;
    lib().share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    lib().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // libcurl keeps this address for the callbacks, so the pool must not move; it is created on
    // the heap and its copy operations are deleted.
    lib().share_setopt(share, CURLSHOPT_USERDATA, this);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that an easy handle still uses. Each transfer therefore holds
  // a `shared_ptr` to the pool, which puts this call after the last easy handle is gone.
  ~Pool() {
    if (share != nullptr) lib().share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// One request on a multi handle of its own, driven by whoever waits on it.
struct HttpResponse::Transfer {
  std::shared_ptr<HttpAgent::Pool> pool;  // first: outlives the handles below
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  std::function<bool()> cancelled;
  std::string url;
  std::string request_body;  // a POST's body, kept while the transfer runs
  std::array<char, CURL_ERROR_SIZE> error_text{};

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set by the blank line that closes a final header block, not an interim one; `request` waits
  // for it.
  bool head_done = false;

  std::string body;
  // The unread bytes are those of `body` from `offset` to its end; the two being equal means
  // nothing is waiting.
  std::size_t offset = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The order is needed: the easy handle leaves the multi handle before either is freed, and the
  // header list goes after the easy handle that refers to it. `pool` is released after this body
  // has run.
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) lib().multi_remove_handle(multi, easy);
    if (easy != nullptr) lib().easy_cleanup(easy);
    if (multi != nullptr) lib().multi_cleanup(multi);
    if (request_headers != nullptr) lib().slist_free_all(request_headers);
  }

  // Called by libcurl for each header line. With "HTTP/1.1 100 Continue", a blank line, then
  // "HTTP/1.1 200 OK", the first blank line does not end the head because 100 is below 200, and
  // the second status line discards what the interim reply brought. It returns the full count,
  // since any other value makes libcurl abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line (an interim 1xx reply before it, or the first one).
      t->headers.clear();
      t->head_done = false;
      const auto space = line.find(' ');
      long code = 0;
      if (space != std::string_view::npos) {
        const std::string_view rest = line.substr(space + 1);
        // Parsing stops at the first non-digit, so "200 OK" gives 200. Without a number the code
        // stays 0, and the blank line that follows does not complete the head.
        std::from_chars(rest.data(), rest.data() + rest.size(), code);
      }
      t->status = code;
    } else if (trim(line).empty()) {
      if (t->status >= 200) t->head_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The limit is tested before the append, so a chunk is taken whole or not at all: with 65,535
    // unread bytes the next one still goes in, and the buffer may pass the mark by less than one
    // chunk.
    if (t->body.size() - t->offset >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once the reader resumes the transfer
    }
    t->body.append(data, size * count);
    return size * count;
  }

  // Meant for a finished transfer whose `result` is not `CURLE_OK`. The text libcurl wrote into
  // `error_text` is preferred, being more specific than the general one for the code.
  HttpError transfer_error() const {
    const std::string detail = error_text[0] != '\0' ? std::string(error_text.data())
                                                     : std::string(lib().easy_strerror(result));
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        // The connect limit, the total limit and the low-speed limit set in `request` all end in
        // this code, so callers see one kind for the three.
        return error_of(HttpError::Kind::TimedOut, detail);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return error_of(HttpError::Kind::InvalidUrl, detail);
      case CURLE_ABORTED_BY_CALLBACK:
        return error_of(HttpError::Kind::Cancelled, "request cancelled");
      default:
        return error_of(HttpError::Kind::Transport, detail);
    }
  }

  // One step: run the transfer, then wait for its socket at most one poll interval.
  Result<void, HttpError> pump() {
    if (base::stop_asked(cancelled))
      return fail(error_of(HttpError::Kind::Cancelled, "request cancelled"));
    int running = 0;
    // An error here concerns the multi handle itself. A failed transfer is no error of this step:
    // it shows up below as `done` with its `result`, and `pump` still succeeds, so callers must
    // look at both.
    if (const CURLMcode mc = lib().multi_perform(multi, &running); mc != CURLM_OK) {
      return fail(error_of(HttpError::Kind::Client, lib().multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* msg = lib().multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
    // A finished transfer has nothing to wait for, and a paused one moves on only when `read`
    // resumes it, so waiting would merely delay the caller. Otherwise socket activity ends the
    // wait early.
    if (!done && !paused) lib().multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    return {};
  }
};

// These members are defined where `Transfer` is complete, as destroying the `unique_ptr` requires.
// A moved-from response holds no transfer: it may be assigned to or destroyed, but the accessors
// would dereference null.
HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::url() const { return transfer_->url; }

// Names match in any letter case. If a header occurs more than once, the last value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : transfer_->headers) {
    if (equal_no_case(key, name)) found = value;
  }
  return found;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole value must be one decimal number that fits 64 bits: "12, 12", "-1" and an
  // overflowing number all count as no length.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Returns as soon as any bytes are there, so a short count is normal: 100 waiting bytes yield 100
// even for a 16 KiB span. Zero for a non-empty span means the body is complete.
Result<std::size_t, HttpError> HttpResponse::read(std::span<char> out) {
  Transfer& t = *transfer_;
  if (out.empty()) return std::size_t{0};
  while (t.body.size() == t.offset) {
    t.body.clear();
    t.offset = 0;
    // Reached only with an empty buffer, so bytes received before a failure are handed out first
    // and the error follows on a later call.
    if (t.done) {
      if (t.result != CURLE_OK) return fail(t.transfer_error());
      return std::size_t{0};
    }
    if (t.paused) {
      // The flag must be cleared before the call: `easy_pause` may deliver the held data through
      // `on_body` at once, and that can pause the transfer again. The loop then looks at the
      // buffer before taking another step.
      t.paused = false;
      lib().easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    if (auto step = t.pump(); !step) return fail(std::move(step.error()));
  }
  const std::size_t n = std::min(out.size(), t.body.size() - t.offset);
  std::memcpy(out.data(), t.body.data() + t.offset, n);
  t.offset += n;
  return n;
}

Result<std::string, HttpError> HttpResponse::read_all(std::size_t cap) {
  std::string all;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto n = read(chunk);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return all;
    // Tested before the append, so `all` never grows past `cap`. A body of exactly `cap` bytes is
    // accepted; one byte more fails the call and drops what was collected.
    if (all.size() + *n > cap) {
      return fail(error_of(HttpError::Kind::Transport,
                           fmt::format("response body larger than {} bytes", cap)));
    }
    all.append(chunk.data(), *n);
  }
}

// Accepts https to any host and plain http to the loopback names only. `request` applies it to
// every hop, so a redirect cannot lead to an address that would be refused as a first URL.
Result<void, HttpError> check_request_url(std::string_view url) {
  if (!lib().missing.empty()) {
    return fail(error_of(HttpError::Kind::Client, lib().missing));
  }
  std::unique_ptr<CURLU, decltype(lib().url_cleanup)> parsed(lib().url(), lib().url_cleanup);
  const std::string text(url);
  // With flags of 0 libcurl does not guess a scheme, so "example/path" is invalid here.
  if (!parsed || lib().url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail(error_of(HttpError::Kind::InvalidUrl, fmt::format("invalid URL '{}'", url)));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  lib().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  lib().url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme != nullptr ? scheme : "";
  const std::string h = host != nullptr ? host : "";
  // The strings belong to libcurl's allocator: they are copied first and then released with its
  // own `free`, which accepts null.
  lib().free(scheme);
  lib().free(host);
  if (s == "https") return {};
  if (s == "http" && (h == "127.0.0.1" || h == "[::1]" || equal_no_case(h, "localhost"))) return {};
  return fail(
      error_of(HttpError::Kind::InvalidUrl,
               fmt::format("refusing '{}': only https (plain http to loopback only)", url)));
}

HttpAgent::HttpAgent(HttpSettings settings) : settings_(std::move(settings)) {
  // Creating the pool is already a first use of libcurl, so the library is loaded here. A failure
  // to load is not reported until a request is made.
  pool_ = std::make_shared<Pool>();
}

HttpAgent::~HttpAgent() = default;

Result<HttpResponse, HttpError> HttpAgent::get(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The null body marks a GET for `request`, which also decides whether redirects are followed.
  return request(url, nullptr, headers);
}

Result<HttpResponse, HttpError> HttpAgent::post(
    const std::string& url, std::string body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // A pointer to the local `body` is enough, because `request` copies the bytes into the transfer.
  return request(url, &body, headers);
}

// Each pass of the loop is one hop with a fresh transfer, and the call returns once the final head
// is in. Every early return destroys the transfer at hand, which frees its handles.
Result<HttpResponse, HttpError> HttpAgent::request(
    const std::string& url, const std::string* body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!lib().missing.empty()) {
    return fail(error_of(HttpError::Kind::Client, lib().missing));
  }
  if (pool_->share == nullptr)
    return fail(error_of(HttpError::Kind::Client, "failed to create an HTTP client"));
  // Taken once, before the first hop, so that the total time limit spans the whole redirect chain.
  const auto started = std::chrono::steady_clock::now();
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (auto ok = check_request_url(current); !ok) return fail(std::move(ok.error()));
    auto t = std::make_unique<HttpResponse::Transfer>();
    t->pool = pool_;
    t->url = current;
    t->cancelled = settings_.cancelled;
    t->multi = lib().multi_init();
    t->easy = lib().easy_init();
    if (t->multi == nullptr || t->easy == nullptr) {
      return fail(error_of(HttpError::Kind::Client, "failed to create an HTTP client"));
    }
    CURL* c = t->easy;
    lib().easy_setopt(c, CURLOPT_URL, current.c_str());
    lib().easy_setopt(c, CURLOPT_SHARE, pool_->share);
    lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed here, each one checked
    lib().easy_setopt(c, CURLOPT_PROXY, "");           // never the environment's proxy
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process
    // when several threads run.
    lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    lib().easy_setopt(c, CURLOPT_MAXCONNECTS, 8L);
    lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                      static_cast<long>(settings_.connect_timeout.count()));
    // Together with the next option this forms the read time-out: a transfer slower than one byte
    // per second for that long is ended. The option counts whole seconds, so 1500 ms rounds up to
    // 2, and 0 ms becomes 1 because 0 would turn the check off.
    lib().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib().easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                      static_cast<long>(std::max<std::int64_t>(
                          1, (settings_.read_timeout.count() + 999) / 1000)));
    if (settings_.total_timeout) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      // Each hop gets what is left: 10,000 ms in total with 2,500 spent leaves 7,500. An exhausted
      // budget becomes 1 ms, since libcurl reads 0 as no limit. The limit covers the body too, so
      // it keeps running while the caller reads.
      const auto left = std::max<std::int64_t>(1, (*settings_.total_timeout - spent).count());
      lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (!settings_.user_agent.empty())
      lib().easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    for (const auto& [name, value] : headers) {
      t->request_headers = lib().slist_append(t->request_headers, (name + ": " + value).c_str());
    }
    if (t->request_headers != nullptr) lib().easy_setopt(c, CURLOPT_HTTPHEADER, t->request_headers);
    if (body != nullptr) {
      t->request_body = *body;
      lib().easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl keeps only this pointer, so the bytes must stay in the transfer unchanged. The
      // explicit size lets the body contain zero bytes.
      lib().easy_setopt(c, CURLOPT_POSTFIELDS, t->request_body.data());
      lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(t->request_body.size()));
    }
    lib().easy_setopt(c, CURLOPT_ERRORBUFFER, t->error_text.data());
    lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
    // libcurl holds raw pointers to the transfer from here on. Moving the `unique_ptr` into the
    // response later leaves the object where it is, so they stay valid.
    lib().easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
    lib().easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    lib().multi_add_handle(t->multi, c);

    // `done` without a head covers failures such as a refused connection. An error after the head
    // does not fail this call; it comes out of `read`.
    while (!t->head_done && !t->done) {
      if (auto step = t->pump(); !step) return fail(std::move(step.error()));
    }
    if (!t->head_done) {
      if (t->result != CURLE_OK) return fail(t->transfer_error());
      return fail(error_of(HttpError::Kind::Transport, "the response ended before its head"));
    }
    const long status = t->status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* next = nullptr;
    // Only a GET is followed. A POST's 3xx reply, one with `max_redirects` at 0, or one for which
    // libcurl gives no target goes back to the caller as an ordinary response.
    if (redirect && body == nullptr && settings_.max_redirects > 0 &&
        lib().easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
      // With a limit of 3, hops 0, 1 and 2 may redirect and a redirect on hop 3 fails, so at most
      // four requests are sent.
      if (hop >= settings_.max_redirects) {
        return fail(error_of(HttpError::Kind::TooManyRedirects,
                             fmt::format("more than {} redirects", settings_.max_redirects)));
      }
      // `next` points into memory of the easy handle, which is freed when `t` goes out of scope,
      // so the text is copied before the next pass.
      current = next;
      continue;  // this transfer ends here
    }
    // Part of the body may have arrived along with the head; it is already in the transfer's
    // buffer, and the first `read` returns it.
    return HttpResponse(std::move(t));
  }
}

}  // namespace ovix::sdk::net
