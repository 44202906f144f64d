// The program's version, MAJOR.MINOR.PATCH: the VERSION file's text (an update test build may
// give another, see CMakeLists.txt). Defined in the one source the build generates from
// version.cpp.in, so that a build of another version compiles that file alone again.
#pragma once

#include <string_view>

namespace corvane_skyloom {

extern const std::string_view VERSION;

}  // namespace corvane_skyloom
