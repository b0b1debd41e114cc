#include "args/error.hpp"

namespace ovix::cli::args {

ParseError make_error(ErrorKind kind, const StyledText& message,
                      const std::vector<StyledText>& tips, const StyledText& usage) {
  ParseError e;
  e.kind = kind;
  e.text.push(Style::Error, "error:").plain(" ").append(message).plain("\n");
  if (!tips.empty()) {
    e.text.plain("\n");
    for (const StyledText& tip : tips) {
      e.text.plain("  ").push(Style::Tip, "tip:").plain(" ").append(tip).plain("\n");
    }
  }
  if (!usage.empty()) {
    e.text.plain("\n").push(Style::Heading, "Usage:").plain(" ").append(usage).plain("\n");
  }
  e.text.plain("\nFor more information, try '").push(Style::Literal, "--help").plain("'.\n");
  return e;
}

ParseError make_error(ErrorKind kind, const std::string& message, const StyledText& usage) {
  StyledText m;
  m.plain(message);
  return make_error(kind, m, {}, usage);
}

}  // namespace ovix::cli::args
