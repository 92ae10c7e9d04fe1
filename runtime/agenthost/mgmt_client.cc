#include "runtime/agenthost/mgmt_client.h"

#include <curl/curl.h>

#include "runtime/agenthost/mgmt_answer.h"

#include <algorithm>
#include <mutex>

namespace corvane {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body says why a request was refused; a few KiB of it are plenty.
size_t keep_head(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (body->size() < 4096) body->append(data, std::min(len, 4096 - body->size()));
  return len;
}

}  // namespace

MgmtClient::MgmtClient(std::string base_url, long timeout_ms)
    : m_base(std::move(base_url)), m_timeout_ms(timeout_ms > 0 ? timeout_ms : 3000) {
  global_init();
}

MgmtReply MgmtClient::request(const std::string& path, const std::string* body) const {
  MgmtReply reply;
  if (m_base.empty()) {
    reply.error = "no management server configured";
    return reply;
  }
  CURL* c = curl_easy_init();
  if (!c) {
    reply.error = "curl_easy_init failed";
    return reply;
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
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_head);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  else
    reply.error = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return reply;
}

bool MgmtClient::online(std::string* why) const {
  MgmtAnswer a = read_online_answer(request("/online", nullptr));
  if (!a.ok && why) *why = a.why;
  return a.ok;
}

bool MgmtClient::post_report(const std::string& json, std::string* why) const {
  MgmtAnswer a = read_report_answer(request("/reports", &json));
  if (!a.ok && why) *why = a.why;
  return a.ok;
}

}  // namespace corvane
