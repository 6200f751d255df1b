// The vocabulary every dbframe header speaks: 16-bit text and shared references.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dbframe {

// Text as 16-bit code units; literals are written u"...".
using Text = std::u16string;

// Every framework object is shared by reference and lives while referenced.
template <class T>
using Ref = std::shared_ptr<T>;

}  // namespace dbframe
