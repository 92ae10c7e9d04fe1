/*
 * Exchanges a test request and its answer between processes through two small JSON files in the
 * data folder. Each is written by atomic replacement and read back through the ownership and size
 * checks of read_checked(). take_test_request() consumes its file, while read_test_answer() leaves
 * the answer in place, so its caller has to compare the id to know which request it belongs to.
 */
#include "runtime/agenthost/test_incident.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "runtime/os/portable_fs.h"

namespace corvane {

namespace {

constexpr size_t kMaxBytes = 4096;

bool write_whole(const std::string& dir, const char* name, const std::string& text, std::string* why) {
  // The pid in the temporary name keeps two processes writing at once from sharing one temporary
  // file.
  const pal::fs::Replaced r =
      pal::fs::atomic_replace(dir + "/" + name, {{text.data(), text.size()}}, ".tmp-" + std::to_string(::getpid()));
  if (!r && why) *why = "cannot write " + r.file + ": " + std::strerror(r.error);
  return static_cast<bool>(r);
}

// The file's text, through the checks: no link followed, a regular file, root's, written by
// nobody else, small.
std::optional<std::string> read_checked(const std::string& path, std::string* why) {
  pal::fs::OwnedFile f = pal::fs::read_owned_file(path, 0, kMaxBytes);
  if (f) return std::move(f.text);
  if (why) {
    // An empty reason means there was no file, which is the ordinary case; a refusal or a read
    // error gives text. take_test_request() relies on this difference.
    if (f.outcome == pal::fs::OwnedFile::absent) *why = "";
    else if (f.outcome == pal::fs::OwnedFile::untrusted) *why = path + ": " + f.fault;
    else *why = path + ": " + std::strerror(f.error);
  }
  return std::nullopt;
}

bool is_id(const std::string& s) {
  // Only lower-case digits pass: 32 characters of "0a" repeated are an id, the same in capitals
  // are not.
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool write_test_request(const std::string& data_dir, const TestRequest& r, std::string* why) {
  const nlohmann::json j = {{"id", r.id}, {"sudo_user", r.sudo_user}};
  // With the replace handler, bytes that are not UTF-8 are substituted; the default handler would
  // throw on them.
  return write_whole(data_dir, kTestRequestName, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), why);
}

bool write_test_answer(const std::string& data_dir, const TestAnswer& a, std::string* why) {
  const nlohmann::json j = {{"id", a.id}, {"seq", a.seq}, {"destinations", a.destinations}, {"error", a.error}};
  return write_whole(data_dir, kTestAnswerName, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), why);
}

std::optional<TestRequest> take_test_request(const std::string& data_dir, std::string* why) {
  const std::string path = data_dir + "/" + kTestRequestName;
  const std::optional<std::string> text = read_checked(path, why);
  // Read once, whatever it held: a refused request is not looked at again.
  if (text || (why && !why->empty())) ::unlink(path.c_str());
  if (!text) return std::nullopt;
  // Text that does not parse gives a value that is no object, so both fields stay empty and the id
  // check below refuses the request.
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  TestRequest r;
  // The type is tested first, since converting a JSON number or list to a string would throw.
  if (j.is_object() && j.contains("id") && j["id"].is_string()) r.id = j["id"];
  if (j.is_object() && j.contains("sudo_user") && j["sudo_user"].is_string()) r.sudo_user = j["sudo_user"];
  if (!is_id(r.id)) {
    if (why) *why = path + ": no request id of 32 hexadecimal digits";
    return std::nullopt;
  }
  // A user name, or nothing: it goes into log lines and the incident's fields.
  if (r.sudo_user.size() > 64 || r.sudo_user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789._-@$") != std::string::npos)
    r.sudo_user.clear();
  // A name that failed the check costs only the name: the request still counts, with sudo_user
  // empty.
  return r;
}

std::optional<TestAnswer> read_test_answer(const std::string& data_dir) {
  // No reason is asked for, so an absent answer and a refused one look the same to the caller:
  // nothing to read yet.
  const std::optional<std::string> text = read_checked(data_dir + "/" + kTestAnswerName, nullptr);
  if (!text) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  TestAnswer a;
  a.id = j.value("id", "");
  a.seq = j.value("seq", std::int64_t{0});
  a.error = j.value("error", "");
  // A missing or mistyped list leaves destinations empty, and the rest of the answer still stands.
  if (j.contains("destinations") && j["destinations"].is_array())
    for (const auto& d : j["destinations"])
      if (d.is_string()) a.destinations.push_back(d);
  return a;
}

}  // namespace corvane
