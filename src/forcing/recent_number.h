// The last number text of a forcing column with its value, so that the same
// text in the next record takes the value without a conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace forcing {

// A number text of at most 16 characters and the value converted from it;
// the value is the text's alone, so whatever gives the text gives the value.
class RecentNumber {
 public:
  // True, with `value` set, when `token` is the text kept; 16 bytes must be
  // readable at its start. The SSE2 version compares 16 bytes at once; the
  // portable one, the reference, two words.
  bool holds(std::string_view token, double& value) const {
    if (!same(token)) return false;
    value = value_;
    return true;
  }
  // Whether `token` is the text kept (16 readable bytes at its start).
  bool same_portable(std::string_view token) const {
    if (token.size() != length_) return false;
    std::uint64_t a[2], b[2];
    std::memcpy(a, token.data(), 16);
    std::memcpy(b, text_, 16);
    const std::uint64_t low = length_ >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length_)) - 1;
    const std::uint64_t high = length_ <= 8    ? 0
                               : length_ >= 16 ? ~std::uint64_t{0}
                                               : (std::uint64_t{1} << (8 * (length_ - 8))) - 1;
    return (((a[0] ^ b[0]) & low) | ((a[1] ^ b[1]) & high)) == 0;
  }
#if defined(__SSE2__)
  bool same_sse2(std::string_view token) const {
    if (token.size() != length_) return false;
    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(token.data())),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_)));
    const auto inside = static_cast<unsigned>((1u << length_) - 1);
    return (static_cast<unsigned>(_mm_movemask_epi8(same)) & inside) == inside;
  }
  bool same(std::string_view token) const { return same_sse2(token); }
#else
  bool same(std::string_view token) const { return same_portable(token); }
#endif
  // Keeps `token` (16 readable bytes at its start) and its value, when the
  // token has 1 to 16 characters.
  void keep(std::string_view token, double value) {
    if (token.empty() || token.size() > sizeof text_) return;
    std::memcpy(text_, token.data(), sizeof text_);
    length_ = token.size();
    value_ = value;
  }

 private:
  char text_[16] = {};
  std::size_t length_ = static_cast<std::size_t>(-1);  // no token has it: nothing kept
  double value_ = 0.0;
};

}  // namespace forcing
