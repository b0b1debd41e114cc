#pragma once

// JSON values written by tests.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "base/json/reader.hpp"

namespace ovix::test {

/// The value of a JSON text a test wrote (null, and a failed test, when it does not parse).
inline base::json::Value json_value(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : base::json::Value();
}

}  // namespace ovix::test
