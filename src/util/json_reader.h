// The scaffold of our typed JSON readers: nlohmann/json's SAX parser driven through an iterator
// that counts what its lexer has taken, so that every error, the reader's own or the lexer's, is
// placed at a line and column.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrun {

// Reads the text through a pointer and counts the characters the lexer has taken.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

// One JSON text being read by a SAX handler, and the positions in it.
class JsonInput {
 public:
  explicit JsonInput(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // The characters the lexer has taken so far. During an event that is the end of the value
  // reported, except after a number: the lexer has then also taken the character that ended it.
  std::size_t taken() const { return taken_; }

  // "line L column C" of the character just before `offset` (column 0: none yet on its line);
  // an offset past the end counts as the end.
  std::string where(std::size_t offset) const;

  // Runs a strict parse of the whole text, every event going to `sax` (nlohmann's SAX
  // interface). False when the text is not JSON or the handler stopped the parse.
  template <class Sax>
  bool parse(Sax& sax) {
    taken_ = 0;
    CountingIterator first(text_.data(), &taken_);
    CountingIterator last(text_.data() + text_.size(), &taken_);
    return nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                     /*strict=*/true);
  }

 private:
  std::string_view text_;
  std::size_t taken_ = 0;
};

// The lexer's own description of an error (an exception's what()), without its exception tag
// and its own position text, which the reader replaces by its own; invalid UTF-8 in the text it
// quotes is replaced by U+FFFD.
std::string lexer_reason(std::string_view what);

}  // namespace kestrun
