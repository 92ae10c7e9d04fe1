// corvane-agent test-incident and the running agent: the command leaves a request in the
// data folder (root's alone, as the agent checks at its start), the agent files the test
// incident under the request's id and answers with its position in the outbox and the
// destinations it goes to; the command then reads each destination's acknowledgement from
// the outbox. No socket, no signal: an agent that does not know the request ignores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* kTestRequestName = "test-incident.request";
inline constexpr const char* kTestAnswerName = "test-incident.filed";

struct TestRequest {
  std::string id;         // 32 hexadecimal digits: the test incident's report id
  std::string sudo_user;  // who ran the command through sudo, when it was
};

struct TestAnswer {
  std::string id;
  std::int64_t seq = 0;  // its position in the outbox; 0 when it was not taken
  std::vector<std::string> destinations;
  std::string error;  // why it was not taken
};

// Each is written owner-only, whole or not at all.
bool write_test_request(const std::string& data_dir, const TestRequest& r, std::string* why);
bool write_test_answer(const std::string& data_dir, const TestAnswer& a, std::string* why);
// The request, removed as it is read. Taken only from a regular file of root's that nobody
// else may write; otherwise nullopt with why (empty: there is none).
std::optional<TestRequest> take_test_request(const std::string& data_dir, std::string* why);
std::optional<TestAnswer> read_test_answer(const std::string& data_dir);

}  // namespace corvane
