#include "runtime/agenthost/relp_sink.h"

#include "runtime/agenthost/agent_host.h"
#include "runtime/agenthost/host_identity.h"
#include "runtime/agenthost/record_words.h"
#include "runtime/agenthost/tls_files.h"

extern "C" {
#include <librelp.h>
}
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace corvane {

namespace {

// librelp takes its texts as mutable pointers it only reads.
char* c_text(const std::string& s) { return const_cast<char*>(s.c_str()); }
unsigned char* u_text(const std::string& s) { return reinterpret_cast<unsigned char*>(c_text(s)); }

// Printable US-ASCII without space, as the header fields must be; '-' for the rest.
std::string header_field(const std::string& s, size_t max) {
  std::string out;
  // Works on bytes, so a two-byte UTF-8 letter becomes "--". An empty field would shift the ones
  // after it, hence the single '-', which RFC 5424 uses for a missing value.
  for (unsigned char c : s.substr(0, max)) out += (c > 32 && c < 127) ? static_cast<char>(c) : '-';
  return out.empty() ? "-" : out;
}

std::string sd_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    // RFC 5424 wants these three escaped inside a quoted value; an unescaped quote or bracket
    // would end the value or the element early.
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string sd_name(const std::string& k) {
  std::string out;
  // Names are cut at 32 bytes, the RFC 5424 limit. Upper case becomes lower case and a byte not
  // allowed in a name becomes '_', so "Host Name" gives "host_name".
  for (char c : k.substr(0, 32)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out += (c > 32 && c < 127 && c != '=' && c != ']' && c != '"') ? c : '_';
  }
  return out;
}

// What one delivery learned of librelp's errors, on the destination's thread.
struct Round {
  std::string error;
};
// Thread-local because each destination delivers on its own thread; a shared pointer would mix up
// their errors. Null outside a delivery, when note_error drops what it is told.
thread_local Round* t_round = nullptr;

void note_error(const char* what, const char* msg, relpRetVal code) {
  // Only the first error is kept, so later ones that follow from it do not hide the cause.
  if (t_round && t_round->error.empty())
    t_round->error = std::string(what ? what : "") + ": " + (msg ? msg : "") + " (librelp " + std::to_string(code) + ")";
}
void on_err(void*, char* objinfo, char* msg, relpRetVal code) { note_error(objinfo, msg, code); }
void on_generic_err(char* objinfo, char* msg, relpRetVal code) { note_error(objinfo, msg, code); }
void on_auth_err(void*, char* authinfo, char* msg, relpRetVal code) { note_error(authinfo, msg, code); }
void no_debug(char*, ...) {}

class RelpSink : public ReportSink {
 public:
  explicit RelpSink(RelpConfig cfg) : m_cfg(std::move(cfg)) {
    if (m_cfg.tls && m_cfg.permitted_peers.empty()) m_cfg.permitted_peers.push_back(m_cfg.host);
  }
  std::string name() const override { return "relp"; }
  unsigned batch_limit() const override { return 32; }

  // A session per batch: the collector's answer to the closing "close" comes after its
  // answers to every message before it, so a clean close acknowledges the whole batch.
  size_t deliver(const std::vector<OutboxEntry>& batch, std::string* why) override {
    // Files others could have changed are not used: the batch waits in the outbox.
    if (const std::string fault = relp_tls_fault(m_cfg); !fault.empty()) {
      if (why) *why = "RELP TLS file refused: " + fault;
      return 0;
    }
    Round round;
    t_round = &round;
    relpEngine_t* eng = nullptr;
    relpClt_t* clt = nullptr;
    relpRetVal rc = relpEngineConstruct(&eng);
    auto fail = [&](const std::string& step) {
      if (why) *why = step + (round.error.empty() ? " (librelp " + std::to_string(rc) + ")" : ": " + round.error);
    };
    bool ok = rc == RELP_RET_OK;
    if (!ok) fail("librelp cannot start");
    if (ok) {
      relpEngineSetDbgprint(eng, no_debug);
      relpEngineSetOnErr(eng, on_err);
      relpEngineSetOnGenericErr(eng, on_generic_err);
      relpEngineSetOnAuthErr(eng, on_auth_err);
      relpEngineSetEnableCmd(eng, u_text("syslog"), eRelpCmdState_Required);
      ok = (rc = relpEngineCltConstruct(eng, &clt)) == RELP_RET_OK && set_up(clt, rc);
      if (!ok) fail("RELP client set-up for " + m_cfg.host + " failed");
    }
    if (ok) {
      const std::string port = std::to_string(m_cfg.port);
      rc = relpCltConnect(clt, AF_UNSPEC, u_text(port), u_text(m_cfg.host));
      ok = rc == RELP_RET_OK;
      if (!ok) fail("cannot open a RELP session with " + m_cfg.host + ":" + port);
    }
    const std::string host = full_host_name();
    for (size_t i = 0; ok && i < batch.size(); ++i) {
      for (EventText t : describe(batch[i])) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        t.fields.push_back(
            {"WAIT_S", wait_seconds(batch[i].received_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now).count())});
        std::string msg = syslog_message(t, batch[i].kind, m_cfg.facility, host, ::getpid(), batch[i].received_ms);
        rc = relpCltSendSyslog(clt, reinterpret_cast<unsigned char*>(msg.data()), msg.size());
        if (rc != RELP_RET_OK) {
          ok = false;
          fail("the collector " + m_cfg.host + " did not take a message");
          break;
        }
      }
    }
    if (clt) {
      const bool before = round.error.empty();
      relpEngineCltDestruct(eng, &clt);  // sends "close" and waits for its answer
      if (ok && before && !round.error.empty()) {
        ok = false;
        fail("the collector " + m_cfg.host + " did not acknowledge");
      }
    }
    if (eng) relpEngineDestruct(&eng);
    t_round = nullptr;
    return ok ? batch.size() : 0;
  }

 private:
  bool set_up(relpClt_t* clt, relpRetVal& rc) {
    const unsigned t = static_cast<unsigned>(m_cfg.timeout_s);
    // Every step stores its result in rc before the test, so the caller can name the code of the
    // step that failed.
    if ((rc = relpCltSetTimeout(clt, t)) != RELP_RET_OK || (rc = relpCltSetConnTimeout(clt, m_cfg.timeout_s)) != RELP_RET_OK)
      return false;
    if (!m_cfg.tls) return true;
    if ((rc = relpCltEnableTLS(clt)) != RELP_RET_OK ||
        (rc = relpCltSetCACert(clt, c_text(m_cfg.ca_file))) != RELP_RET_OK)
      return false;
    // The agent's own certificate is optional, but once it is set the key file must load as well.
    if (!m_cfg.cert_file.empty() && ((rc = relpCltSetOwnCert(clt, c_text(m_cfg.cert_file))) != RELP_RET_OK ||
                                     (rc = relpCltSetPrivKey(clt, c_text(m_cfg.key_file))) != RELP_RET_OK))
      return false;
    // The collector's certificate must name one of the permitted peers (the host by default).
    if ((rc = relpCltSetAuthMode(clt, c_text("name"))) != RELP_RET_OK) return false;
    for (const auto& p : m_cfg.permitted_peers)
      if ((rc = relpCltAddPermittedPeer(clt, c_text(p))) != RELP_RET_OK) return false;
    return true;
  }

  RelpConfig m_cfg;
};

}  // namespace

std::string syslog_message(const EventText& t, const std::string& kind, int facility, const std::string& host,
                           int pid, std::int64_t time_ms) {
  // Clamped to the syslog range 0 to 7; a larger number would spill into the facility part of the
  // priority value.
  const int severity = t.priority < 0 ? 0 : t.priority > 7 ? 7 : t.priority;
  // Whole seconds go through gmtime_r and the remainder is printed as milliseconds: 1500 gives
  // second 1 and ".500". The trailing Z holds because the time is broken down as UTC.
  const std::time_t secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(time_ms % 1000));
  // Facility 16 with severity 4 gives <132>. The 1 after it is the RFC 5424 version.
  std::string out = "<" + std::to_string(facility * 8 + severity) + ">1 " + stamp + " " + header_field(host, 255) +
                    " corvane-agent " + std::to_string(pid) + " " + header_field(kind, 32) + " [" + kSyslogSdId;
  if (!t.message_id.empty()) out += " message_id=\"" + t.message_id + "\"";
  for (const auto& [k, v] : t.fields) out += " " + sd_name(k) + "=\"" + sd_value(v) + "\"";
  out += "] " + t.message;
  return out;
}

std::unique_ptr<ReportSink> make_relp_sink(const RelpConfig& cfg) { return std::make_unique<RelpSink>(cfg); }

}  // namespace corvane
