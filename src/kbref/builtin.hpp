// The built-in reference base, checked and turned into code when the program is built.
#pragma once

#include "kbref/kbref.hpp"

namespace kbref::detail {

// The services of kb/reference.yaml as values (generated source).
ReferenceBase builtin_base();

}  // namespace kbref::detail
