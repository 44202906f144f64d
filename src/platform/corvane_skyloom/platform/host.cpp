// The part of host.h that is the same on every platform.
#include "corvane_skyloom/platform/host.h"

namespace corvane_skyloom::platform {

namespace {

#define SKYLOOM_TEXT_OF(x) #x
// The extra step expands the argument before # quotes it: with GCC 12, SKYLOOM_TEXT(__GNUC__)
// gives "12", while SKYLOOM_TEXT_OF(__GNUC__) gives "__GNUC__".
#define SKYLOOM_TEXT(x) SKYLOOM_TEXT_OF(x)
#if defined(__clang__)
// Clang has to be tested first, because it can define __GNUC__ or _MSC_VER too.
#define SKYLOOM_COMPILER "Clang " SKYLOOM_TEXT(__clang_major__) "." SKYLOOM_TEXT(__clang_minor__)
#elif defined(__GNUC__)
#define SKYLOOM_COMPILER "GCC " SKYLOOM_TEXT(__GNUC__) "." SKYLOOM_TEXT(__GNUC_MINOR__)
#elif defined(_MSC_VER)
#define SKYLOOM_COMPILER "MSVC " SKYLOOM_TEXT(_MSC_VER)
#else
#define SKYLOOM_COMPILER "C++ " SKYLOOM_TEXT(__cplusplus)
#endif
#if defined(__MINGW64__)
constexpr const char* kCompiler = SKYLOOM_COMPILER " (MinGW-w64)";
#else
constexpr const char* kCompiler = SKYLOOM_COMPILER;
#endif

}  // namespace

std::string runtime_description() {
  return kCompiler;
}

}  // namespace corvane_skyloom::platform
