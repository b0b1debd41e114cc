/*
 * Rethrows the exception to sort it by type; error must hold one, since rethrowing null is
 * undefined.
 */
#include "base/exception_text.hpp"

namespace ovix::base {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ovix::base
