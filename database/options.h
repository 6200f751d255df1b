// The connection options setting: "key=value" pairs separated by ';', read the same way by
// every driver, so that each driver only decides which keys and values it accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/types.h"

namespace dbframe {

// One "key=value" pair of the options setting, as UTF-8, spaces around both removed.
struct TDBOption {
  std::string key;
  std::string value;
};

// Splits options ("key=value;key=value") into out, in the order written: 1, or 0 with out
// emptied and the reason in *why (when why is not null) for a piece without '=', an empty
// key or a key given twice. Empty pieces (";;", a trailing ';') are skipped; a value may
// be empty and may hold '='; keys are compared exactly.
int32_t ParseOptions(std::string_view options, std::vector<TDBOption>& out,
                     std::string* why = nullptr);
int32_t ParseOptions(const Text& options, std::vector<TDBOption>& out, std::string* why = nullptr);

// An option's value read as a count (of milliseconds, of statements): decimal digits
// only, 0 to 2147483647. 1, or 0 with out unchanged.
int32_t ParseOptionCount(std::string_view value, int32_t& out);

// The option named key in options, or null.
const TDBOption* FindOption(const std::vector<TDBOption>& options, std::string_view key);

}  // namespace dbframe
