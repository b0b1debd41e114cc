#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::cli::args {

/// What the parser found for one command level: the values of its arguments (globals defined
/// at this level included, wherever on the line they were written) and the chosen subcommand.
class Matches {
 public:
  struct Entry {
    std::vector<std::string> values;
    unsigned occurrences = 0;  ///< 0 when the value came from the default
  };

  /// True when the flag or option `id` was given on the command line.
  bool given(std::string_view id) const;
  /// A flag's state.
  bool flag(std::string_view id) const { return given(id); }
  /// The (last) value of `id`, its default when not given, none without either.
  std::optional<std::string> value(std::string_view id) const;
  /// All values of `id`, in the order given.
  std::vector<std::string> values(std::string_view id) const;
  unsigned occurrences(std::string_view id) const;

  /// The chosen subcommand's name and matches; null when none was given.
  const std::string& subcommand_name() const { return sub_name_; }
  const Matches* subcommand() const { return sub_.get(); }
  /// The subcommand names from this level down, in order ("device", "list").
  std::vector<std::string> path() const;

  // Filled by the parser.
  Entry& entry(const std::string& id) { return args_[id]; }
  const Entry* find(std::string_view id) const;
  Matches& set_subcommand(std::string name);

 private:
  std::map<std::string, Entry, std::less<>> args_;
  std::string sub_name_;
  std::unique_ptr<Matches> sub_;
};

}  // namespace ovix::cli::args
