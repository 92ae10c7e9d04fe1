// A program run told in words, as the log and the start's check say it.
#pragma once

#include <string>

#include "runtime/os/os.h"

namespace corvane {

// How a run failed, in words ("Torvane disable failed with exit code 1"); empty when it
// exited with 0. run names it.
std::string run_failure(const std::string& run, const pal::ProcessResult& r);

}  // namespace corvane
