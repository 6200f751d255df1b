// Not part of the public API: the "key=value;key=value" form of the options setting.
// Stands in for the shared parser that the connection layer is gaining; replace this pair
// by it once it lands (the behaviour is the same).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbframe::pg_options {

using Option = std::pair<std::string, std::string>;  // key, value

// Splits text at ";" into pairs split at the first "=", spaces around keys and values
// ignored, empty pieces skipped. Answers empty text, or why text is refused (naming the
// key, never a value: values may be secrets).
std::string parse(std::string_view text, std::vector<Option>& out);

}  // namespace dbframe::pg_options
