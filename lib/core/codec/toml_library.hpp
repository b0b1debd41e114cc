#pragma once

// The one way into toml++ for every file of the project: include this, never <toml++/toml.h>.
//
// toml++ guards its reader with assertions that, by build type and compiler, abort the process
// (a build without NDEBUG), vanish (GCC with NDEBUG) or become `__builtin_assume` (clang with
// NDEBUG), where a false condition is undefined behaviour. Some of them are reachable from a
// document: "[[[" or "[." reach the key reader with a character its assertion rules out. A
// user's file must give a parse error in every build, so here each of those assertions is a
// real check that throws `toml::parse_error` ("malformed document", without a position) when
// it fails. The definitions come before toml++ first reads them and are the same in every
// translation unit, because every translation unit takes toml++ from here.

#include <toml++/impl/preprocessor.h>

namespace ovix::core::codec::toml_checks {
/// Throws `toml::parse_error` ("malformed document"); `condition` is the failed check's text.
[[noreturn]] void check_failed(const char* condition);
}  // namespace ovix::core::codec::toml_checks

#undef TOML_ASSERT
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT(expr)                         \
  (static_cast<bool>(expr) ? static_cast<void>(0) \
                           : ::ovix::core::codec::toml_checks::check_failed(#expr))
#define TOML_ASSERT_ASSUME(expr) TOML_ASSERT(expr)

#include <toml++/toml.h>
