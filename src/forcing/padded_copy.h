// Copies of texts cut or padded with blanks to 30 or 32 characters, each
// with the SSE2 version and the portable one behind the same signature.
#pragma once

#include <cstddef>

namespace forcing {

// Writes 32 characters at `out`: the first `length` (at most 32) characters
// at `source`, then blanks. 32 bytes must be readable at `source`.
void padded_copy32_portable(char* out, const char* source, std::size_t length);
#if defined(__SSE2__)
void padded_copy32_sse2(char* out, const char* source, std::size_t length);
inline void padded_copy32(char* out, const char* source, std::size_t length) {
  padded_copy32_sse2(out, source, length);
}
#else
inline void padded_copy32(char* out, const char* source, std::size_t length) {
  padded_copy32_portable(out, source, length);
}
#endif

// Writes 30 characters at `out`: the first `length` (at most 30) characters
// at `source`, then blanks. 30 bytes must be readable at `source`.
void padded_copy30_portable(char* out, const char* source, std::size_t length);
#if defined(__SSE2__)
void padded_copy30_sse2(char* out, const char* source, std::size_t length);
inline void padded_copy30(char* out, const char* source, std::size_t length) {
  padded_copy30_sse2(out, source, length);
}
#else
inline void padded_copy30(char* out, const char* source, std::size_t length) {
  padded_copy30_portable(out, source, length);
}
#endif

}  // namespace forcing
