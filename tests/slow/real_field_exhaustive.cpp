// Checks the 32-bit real field (15, 7, 2) for every one of the 2^32 bit
// patterns against a rendering built independently on the C library's printf,
// and the same field without its blanks as results lines take it.
//
// Usage: real_field_exhaustive [threads [first last]]  (patterns as hex)
// Prints the count checked, the mismatches (the first few in full) and the
// time taken; exits 1 when any pattern differs.
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "text/free_write.h"
#include "text/real_field.h"

namespace {

constexpr int width = 15;

void right_justify(char* field, int room, const char* body) {
  const int length = static_cast<int>(std::strlen(body));
  std::memset(field, ' ', static_cast<std::size_t>(room));
  if (length <= room) std::memcpy(field + room - length, body, static_cast<std::size_t>(length));
}

// The field of a 32-bit real, rule by rule, every rounding done by snprintf
// (which rounds the exact binary value in the current rounding mode, to
// nearest with ties to even).
void reference_field(float x, char* field) {
  const double v = x;
  if (std::isnan(v)) return right_justify(field, width, "NaN");
  const bool negative = std::signbit(v);
  const double n = std::fabs(v);
  if (std::isinf(n)) return right_justify(field, width, negative ? "-Infinity" : "Infinity");
  if (n == 0.0) return right_justify(field, width, "0.0000000E+00");

  // k: digits before the point of the value rounded to 7 places; a value of
  // 10^8 or more rounds to at least 10^8 and has more than 7 such digits.
  bool fixed = false;
  int k = 0;
  if (n < 1e8) {
    char r[64];
    std::snprintf(r, sizeof r, "%.7f", n);
    const int before = static_cast<int>(std::strchr(r, '.') - r);
    if (before == 1 && r[0] == '0') {
      fixed = r[2] != '0';  // in [0.1, 1)
      k = 0;
    } else {
      k = before;
      fixed = k <= 7;
    }
  }
  char body[64];
  if (fixed) {
    std::snprintf(body, sizeof body, "%s%.*f", negative ? "-" : "", 7 - k, n);
    if (k == 7) std::strcat(body, ".");
    right_justify(field, width - 4, body);
    std::memset(field + width - 4, ' ', 4);
  } else {
    std::snprintf(body, sizeof body, "%s%.7E", negative ? "-" : "", n);
    right_justify(field, width, body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 8;
  std::uint64_t first = 0, last = 0xffffffffu;
  if (argc > 1) threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 3) {
    first = std::strtoull(argv[2], nullptr, 16);
    last = std::strtoull(argv[3], nullptr, 16);
  }
  if (threads == 0) threads = 1;

  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> checked{0}, mismatches{0};
  std::mutex report;
  int shown = 0;
  // Blocks of 2^16 patterns handed out in turn keep the threads evenly loaded.
  constexpr std::uint64_t block = 1u << 16;
  std::atomic<std::uint64_t> next{first};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      char got[width], want[width], compact[width + 1];
      for (;;) {
        const std::uint64_t from = next.fetch_add(block);
        if (from > last) break;
        const std::uint64_t to = std::min(last, from + block - 1);
        std::uint64_t bad = 0;
        for (std::uint64_t p = from; p <= to; ++p) {
          const float x = std::bit_cast<float>(static_cast<std::uint32_t>(p));
          text::format_real_field(static_cast<double>(x), width, 7, 2, got);
          reference_field(x, want);
          const std::size_t length = text::format_real4_compact(x, compact);
          // The reference's text without blanks: the blanks lead it and, in
          // fixed form, follow it; none stands inside.
          std::size_t first = 0;
          while (first < width && want[first] == ' ') ++first;
          std::size_t end = width;
          while (end > first && want[end - 1] == ' ') --end;
          bool compact_ok = length == end - first && std::memcmp(compact, want + first, length) == 0;
          // Both paths behind the selected one give the same text.
          char twin[width + 1];
          compact_ok = compact_ok && text::format_real4_compact_portable(x, twin) == length &&
                       std::memcmp(twin, compact, length) == 0;
#if defined(__SSE2__)
          compact_ok = compact_ok && text::format_real4_compact_sse2(x, twin) == length &&
                       std::memcmp(twin, compact, length) == 0;
#endif
          if (std::memcmp(got, want, width) != 0 || !compact_ok) {
            ++bad;
            std::lock_guard<std::mutex> lock(report);
            if (shown < 20) {
              ++shown;
              std::printf("mismatch %08llx (%.9g): got [%.15s] compact [%.*s] want [%.15s]\n",
                          static_cast<unsigned long long>(p), static_cast<double>(x), got,
                          static_cast<int>(std::min<std::size_t>(length, width)), compact, want);
            }
          }
        }
        checked += to - from + 1;
        mismatches += bad;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("32-bit real field (15, 7, 2): %llu patterns checked, %llu mismatches, %.1f s, %u threads\n",
              static_cast<unsigned long long>(checked.load()),
              static_cast<unsigned long long>(mismatches.load()), seconds, threads);
  return mismatches.load() == 0 ? 0 : 1;
}
