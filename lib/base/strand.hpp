#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace ovix::base {

/// A new strand over `executor`. A strand over a plain io_context executor fits inside
/// `any_io_executor`; one over an `any_io_executor` does not, and then every copy the task's
/// operations make of their executor allocates: the io_context's own executor is taken out first.
inline asio::any_io_executor strand_over(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace ovix::base
