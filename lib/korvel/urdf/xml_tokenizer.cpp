/*
 * Cuts XML text into events that follow one another without gaps, and looks up attributes within
 * one tag's bytes. `next` tells the kind of markup from its first bytes, finds its end and moves
 * `pos_` there; start tags push their name on `open_` and end tags pop it, so nesting is checked
 * on the way. Names and attributes are views into the caller's text, which must outlive them. An
 * error leaves `pos_` in place.
 */
#include "korvel/urdf/xml_tokenizer.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"

namespace ovix::korvel::xml {
namespace {

using Fail = tl::unexpected<std::string>;

// Bytes from 0x80 up are accepted, so UTF-8 names pass undecoded. This needs an unsigned byte, as
// a signed one would be negative there.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

Result<std::optional<Event>, std::string> Tokenizer::next() {
  const std::size_t start = pos_;
  // The end of the input is an error while an element is still open, and an empty optional
  // otherwise.
  if (pos_ >= text_.size()) {
    if (!open_.empty()) {
      return Fail(fmt::format("unexpected end of input: element <{}> is not closed", open_.back()));
    }
    return std::optional<Event>{};
  }
  auto error = [&](std::string_view what) {
    return Fail(fmt::format("{} at byte {}", what, start));
  };
  // Returns the position just past `close`. "Not found" is passed on unchanged, since adding to it
  // would wrap to a small offset.
  auto until = [&](std::string_view close, std::size_t from) {
    const std::size_t at = text_.find(close, from);
    return at == std::string_view::npos ? at : at + close.size();
  };
  Event ev;
  if (text_[pos_] != '<') {
    std::size_t end = text_.find('<', pos_);
    if (end == std::string_view::npos) end = text_.size();
    ev.kind = EventKind::Text;
    ev.raw = text_.substr(pos_, end - pos_);
    pos_ = end;
    return ev;
  }
  std::string_view rest = text_.substr(pos_);
  std::size_t end = std::string_view::npos;
  // The longer openers are tested before the plain "<!" they begin with. Each search starts behind
  // its opener, so "<!-->" is not taken for a finished comment.
  if (rest.starts_with("<!--")) {
    ev.kind = EventKind::Comment;
    end = until("-->", pos_ + 4);
    if (end == std::string_view::npos) return error("unterminated comment");
  } else if (rest.starts_with("<![CDATA[")) {
    ev.kind = EventKind::CData;
    end = until("]]>", pos_ + 9);
    if (end == std::string_view::npos) return error("unterminated CDATA section");
  } else if (rest.starts_with("<!")) {
    ev.kind = EventKind::Doctype;
    end = until(">", pos_ + 2);
    if (end == std::string_view::npos) return error("unterminated declaration");
  } else if (rest.starts_with("<?")) {
    ev.kind = EventKind::Instruction;
    end = until("?>", pos_ + 2);
    if (end == std::string_view::npos) return error("unterminated processing instruction");
  } else {
    const bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t i = pos_ + (closing ? 2 : 1);
    const std::size_t name_begin = i;
    if (i >= text_.size() || !is_name_start(static_cast<unsigned char>(text_[i]))) {
      return error("invalid tag name");
    }
    while (i < text_.size() && is_name_char(static_cast<unsigned char>(text_[i]))) ++i;
    ev.name = text_.substr(name_begin, i - name_begin);
    // The tag ends at the first ">" outside quotes.
    char quote = 0;
    // In `<a b="x>y">` the first ">" lies inside quotes and is passed over. A quote of the other
    // kind inside a value does not end it.
    std::size_t j = i;
    for (; j < text_.size(); ++j) {
      const char c = text_[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return error("unexpected '<' inside a tag");
      } else if (c == '>') {
        break;
      }
    }
    if (j >= text_.size()) return error("unexpected end of input inside a tag");
    end = j + 1;
    if (closing) {
      // Only blanks may stand between the name and ">" in an end tag.
      for (std::size_t k = i; k < j; ++k) {
        if (!base::is_markup_space(text_[k])) return error("invalid end tag");
      }
      if (open_.empty()) return error(fmt::format("end tag </{}> without a start tag", ev.name));
      if (open_.back() != ev.name) {
        return error(fmt::format("end tag </{}> does not match <{}>", ev.name, open_.back()));
      }
      open_.pop_back();
      ev.kind = EventKind::End;
    } else if (j > i && text_[j - 1] == '/') {
      ev.kind = EventKind::Empty;
      ev.attrs = text_.substr(i, j - 1 - i);
    } else {
      ev.kind = EventKind::Start;
      ev.attrs = text_.substr(i, j - i);
      open_.push_back(ev.name);
    }
    // The name scan stops at the first byte that cannot belong to a name. If that is not a blank,
    // as in `<a=1>`, the tag is refused.
    if (!ev.attrs.empty() && !base::is_markup_space(ev.attrs.front()))
      return error("invalid tag name");
  }
  ev.raw = text_.substr(pos_, end - pos_);
  pos_ = end;
  return ev;
}

std::optional<std::string_view> find_attribute(std::string_view attrs, std::string_view name) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && base::is_markup_space(attrs[i])) ++i;
    const std::size_t key_begin = i;
    while (i < attrs.size() && !base::is_markup_space(attrs[i]) && attrs[i] != '=') ++i;
    const std::string_view key = attrs.substr(key_begin, i - key_begin);
    while (i < attrs.size() && base::is_markup_space(attrs[i])) ++i;
    if (i >= attrs.size() || attrs[i] != '=') {
      // Broken syntax: skip to the next blank and go on.
      while (i < attrs.size() && !base::is_markup_space(attrs[i])) ++i;
      continue;
    }
    // Blanks around "=" are allowed, as in `name = "x"`.
    ++i;
    while (i < attrs.size() && base::is_markup_space(attrs[i])) ++i;
    if (i >= attrs.size() || (attrs[i] != '"' && attrs[i] != '\'')) {
      while (i < attrs.size() && !base::is_markup_space(attrs[i])) ++i;
      continue;
    }
    const char quote = attrs[i++];
    const std::size_t value_begin = i;
    const std::size_t value_end = attrs.find(quote, i);
    // Without a closing quote nothing behind this point can be delimited, so the search gives up.
    if (value_end == std::string_view::npos) return std::nullopt;
    i = value_end + 1;
    // The position has already moved past the value, so another key goes straight on to the next
    // attribute. The first of two equal names wins.
    if (key == name) return attrs.substr(value_begin, value_end - value_begin);
  }
  return std::nullopt;
}

}  // namespace ovix::korvel::xml
