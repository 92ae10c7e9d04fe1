// The TOML reader's complaints in the administrator's words, each with what to write instead.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// description: the reader's own ("Error while parsing string: ..."); what it is known to say
// is put plainly, anything else is kept with its prefix trimmed.
std::string plain_toml_error(std::string_view description);

}  // namespace corvane
