// The built-in reference base: kb/reference.yaml as values made when the program was built.
#include "kbref/builtin.hpp"

namespace kbref {

// The build read and validated the file with `ReferenceBase::parse` (cmake/kbrefgen.cpp); a
// broken file fails the build, so nothing can fail here.
brenk::Result<ReferenceBase> ReferenceBase::builtin() { return detail::builtin_base(); }

}  // namespace kbref
