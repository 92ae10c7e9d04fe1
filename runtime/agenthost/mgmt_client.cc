#include "runtime/agenthost/mgmt_client.h"

#include <curl/curl.h>

#include <mutex>

namespace corvane {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The server's acknowledgement is its status code; the answer's body is not needed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

MgmtClient::MgmtClient(std::string base_url, long timeout_ms)
    : m_base(std::move(base_url)), m_timeout_ms(timeout_ms > 0 ? timeout_ms : 3000) {
  global_init();
}

long MgmtClient::request(const std::string& path, const std::string* body, std::string* why) const {
  if (m_base.empty()) {
    if (why) *why = "no management server configured";
    return 0;
  }
  CURL* c = curl_easy_init();
  if (!c) {
    if (why) *why = "curl_easy_init failed";
    return 0;
  }
  std::string url = m_base + path;
  curl_slist* headers = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, m_timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, m_timeout_ms);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The server is reached directly; a proxy from the environment would change who answers.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  long code = 0;
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (why && (code < 200 || code > 299)) *why = "HTTP " + std::to_string(code);
  } else if (why) {
    *why = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return code;
}

bool MgmtClient::online(std::string* why) const { return request("/online", nullptr, why) == 200; }

bool MgmtClient::post_report(const std::string& json, std::string* why) const {
  long code = request("/reports", &json, why);
  return code >= 200 && code <= 299;
}

}  // namespace corvane
