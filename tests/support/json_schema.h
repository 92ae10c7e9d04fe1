// Test helper: whether a JSON text follows one of the documented schemas (docs/schema/),
// checked by python3-jsonschema; empty when it does, else each fault.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/child_process.h"

namespace corvane_test {

inline std::string schema_faults(const std::string& schema, const std::string& json_text) {
  char path[] = "/tmp/corvane-json-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot write the document";
  ::close(fd);
  std::ofstream(path) << json_text;
  RunResult r = run_program({"/usr/bin/python3", CORVANE_VALIDATE_JSON, std::string(CORVANE_SCHEMA_DIR) + "/" + schema, path},
                            20000, true);
  ::unlink(path);
  if (r.exit_code == 0) return "";
  return r.out.empty() ? "the validator failed (python3-jsonschema missing? scripts/setup installs it)" : r.out;
}

}  // namespace corvane_test
