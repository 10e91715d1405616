// Fixed-length text: the one type for every text variable of n characters.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace text {

// Removes trailing blanks (character 32 only; tabs and NUL bytes stay).
inline std::string_view trim_blanks(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// Assigns `value` to a text variable of any length: a longer value keeps its
// leftmost characters, a shorter one is padded on the right with blanks.
inline void assign_text(std::span<char> variable, std::string_view value) {
  const std::size_t n = std::min(variable.size(), value.size());
  std::copy_n(value.data(), n, variable.data());
  std::fill(variable.begin() + static_cast<std::ptrdiff_t>(n), variable.end(), ' ');
}

// A text variable of exactly N characters. A variable that nothing has
// assigned holds N zero bytes, not blanks; every assignment cuts or pads the
// value to N characters with blanks.
template <std::size_t N>
class FixedText {
 public:
  static constexpr std::size_t length = N;

  constexpr FixedText() = default;
  explicit FixedText(std::string_view value) { assign(value); }

  FixedText& operator=(std::string_view value) {
    assign(value);
    return *this;
  }
  void assign(std::string_view value) { assign_text(span(), value); }

  // All N characters, trailing blanks (or never-assigned zero bytes) included.
  std::string_view full() const { return {chars_.data(), N}; }
  // The text without its trailing blanks; zero bytes are not blanks and stay.
  std::string_view trimmed() const { return trim_blanks(full()); }

  std::span<char> span() { return {chars_.data(), N}; }
  std::span<const char> span() const { return {chars_.data(), N}; }
  char* data() { return chars_.data(); }
  const char* data() const { return chars_.data(); }

  friend bool operator==(const FixedText&, const FixedText&) = default;

 private:
  std::array<char, N> chars_{};
};

}  // namespace text
