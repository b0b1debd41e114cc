#include "args/matches.hpp"

namespace ovix::cli::args {

const Matches::Entry* Matches::find(std::string_view id) const {
  const auto it = args_.find(id);
  return it == args_.end() ? nullptr : &it->second;
}

bool Matches::given(std::string_view id) const {
  const Entry* e = find(id);
  return e != nullptr && e->occurrences > 0;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr || e->values.empty()) return std::nullopt;
  return e->values.back();
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const Entry* e = find(id);
  return e == nullptr ? std::vector<std::string>{} : e->values;
}

unsigned Matches::occurrences(std::string_view id) const {
  const Entry* e = find(id);
  return e == nullptr ? 0 : e->occurrences;
}

std::vector<std::string> Matches::path() const {
  std::vector<std::string> out;
  for (const Matches* m = this; m->sub_ != nullptr; m = m->sub_.get()) out.push_back(m->sub_name_);
  return out;
}

Matches& Matches::set_subcommand(std::string name) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<Matches>();
  return *sub_;
}

}  // namespace ovix::cli::args
