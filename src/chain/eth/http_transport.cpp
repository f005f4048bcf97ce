#include "chain/eth/http_transport.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "chain/eth/client.h"

namespace corvane::eth {

namespace {

// A larger answer is no answer any of our six methods gives; it fails rather than
// filling memory.
constexpr std::size_t kMaxBody = 64u << 20;
// Idle easy handles kept for reuse; each keeps its own kept-alive connection. As many as
// the busiest bursts measured (256 transfers in flight): with fewer, a burst closed a
// connection after most calls and opened another for the next. One unused for longer
// than kMaxIdleTime is closed, so that a burst's connections do not stay open for good.
constexpr std::size_t kMaxIdleHandles = 256;
constexpr std::chrono::seconds kMaxIdleTime{60};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Exchange {
  const Context* ctx = nullptr;
  std::string body;
  std::string reason;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->body.size() + len > kMaxBody) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->reason.clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      auto r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
      ex->reason = std::string(r);
    }
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->done() ? 1 : 0;
}

// HTTP/2 answers carry no reason phrase.
std::string standardReason(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// What one POST brought back.
struct Answer {
  long status = 0;
  std::string reason;
  std::string body;

  // "404 Not Found: <body>" unless the status is a success.
  [[nodiscard]] Status statusError() const {
    if (status >= 200 && status <= 299) return {};
    std::string why = reason.empty() ? standardReason(status) : reason;
    std::string text = std::to_string(status);
    if (!why.empty()) text += " " + why;
    if (!body.empty()) text += ": " + body;
    return fail(text);
  }
};

class HttpTransport : public JsonRpcTransport {
 public:
  explicit HttpTransport(const NodeAddress& a)
      : url_(a.urlWithoutUserInfo()),
        redacted_(redactedUrl(url_)),
        auth_(a.hasUserInfo()),
        user_(a.user),
        password_(a.password.value_or("")) {
    static CurlGlobal global;
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
  }
  ~HttpTransport() override {
    for (auto& [h, since] : idle_) curl_easy_cleanup(h);
    curl_slist_free_all(headers_);
  }

  Result<Json> roundTrip(const Context& ctx, std::uint64_t, const std::string& request) override {
    auto answer = post(ctx, request);
    if (!answer) return answer.error();
    if (auto st = answer->statusError(); !st) return st.error();
    return parseResponse(answer->body);
  }

  Result<BatchReply> batchRoundTrip(const Context& ctx, const std::vector<std::uint64_t>& ids,
                                    const std::string& batch) override {
    auto answer = post(ctx, batch);
    if (!answer) return answer.error();
    // A status error here may be a gateway's word on the batch alone (one that takes a
    // single object only); the calls one by one will tell.
    if (auto st = answer->statusError(); !st) {
      BatchReply reply;
      reply.refused = st.error().message();
      return reply;
    }
    return batchReplyOf(answer->body, ids);
  }

  void close() override {}

 private:
  using Clock = std::chrono::steady_clock;

  // One POST of `request`; fails only when no HTTP answer came (or it was too large).
  Result<Answer> post(const Context& ctx, const std::string& request) {
    if (ctx.done()) return fail(ctx.doneText());
    CURL* h = take();
    if (!h) return fail("post " + redacted_ + ": cannot create a libcurl handle");
    Exchange ex;
    ex.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (auth_) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
    }
    long timeoutMs = 0;  // none
    if (auto left = ctx.remaining()) {
      // Under a millisecond left counts as passed: libcurl would read 0 as "no limit",
      // and the Context itself may not say it is done for a moment yet.
      if (left->count() <= 0) {
        give(h);
        return fail("context deadline exceeded");
      }
      timeoutMs = static_cast<long>(left->count());
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    give(h);

    if (rc != CURLE_OK) {
      if (ctx.done()) return fail(ctx.doneText());
      // Our only time limit is the Context's; libcurl counts whole milliseconds and may
      // give up a fraction before the Context itself expires.
      if (rc == CURLE_OPERATION_TIMEDOUT && timeoutMs > 0) return fail("context deadline exceeded");
      if (ex.tooLarge) return fail("post " + redacted_ + ": response too large");
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return fail("post " + redacted_ + ": " + why);
    }
    return Answer{status, std::move(ex.reason), std::move(ex.body)};
  }

  // The most recently used idle handle, whose connection is the likeliest still open.
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back().first;
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::vector<CURL*> closing;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      std::size_t old = 0;
      while (old < idle_.size() && now - idle_[old].second >= kMaxIdleTime) ++old;
      for (std::size_t i = 0; i < old; ++i) closing.push_back(idle_[i].first);
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(old));
      if (idle_.size() < kMaxIdleHandles) {
        idle_.emplace_back(h, now);
      } else {
        closing.push_back(h);
      }
    }
    // Closed outside the lock: closing a connection is a system call or more.
    for (CURL* c : closing) curl_easy_cleanup(c);
  }

  const std::string url_;
  const std::string redacted_;
  const bool auth_;
  const std::string user_;
  const std::string password_;
  curl_slist* headers_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<CURL*, Clock::time_point>> idle_;  // oldest first
};

}  // namespace

std::unique_ptr<JsonRpcTransport> makeHttpTransport(const NodeAddress& address) {
  return std::make_unique<HttpTransport>(address);
}

}  // namespace corvane::eth
