// Checks the 64-bit real field (24, 15, 3), and the 32-bit field (15, 7, 2)
// given 64-bit values, on some hundred million chosen and random values
// against a rendering built independently on the C library's printf.
//
// Usage: real_field_sampled [threads [scale]]  (scale multiplies the counts)
// Prints the count checked per group, the mismatches (the first few in full)
// and the time taken; exits 1 when any value differs.
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "text/free_write.h"

namespace {

void right_justify(char* field, int room, const char* body) {
  const int length = static_cast<int>(std::strlen(body));
  if (length > room) {
    std::memset(field, '*', static_cast<std::size_t>(room));
    return;
  }
  std::memset(field, ' ', static_cast<std::size_t>(room));
  std::memcpy(field + room - length, body, static_cast<std::size_t>(length));
}

// The field rule by rule, every rounding done by snprintf (the exact binary
// value rounded to nearest, ties to even). A text or exponent too long for
// the field gives asterisks.
void reference_field(double v, int w, int d, int e, char* field) {
  if (std::isnan(v)) return right_justify(field, w, "NaN");
  const bool negative = std::signbit(v);
  const double n = std::fabs(v);
  if (std::isinf(n)) return right_justify(field, w, negative ? "-Infinity" : "Infinity");
  char body[512];
  if (n == 0.0) {
    std::snprintf(body, sizeof body, "0.%0*dE+%0*d", d, 0, e, 0);
    return right_justify(field, w, body);
  }
  bool fixed = false;
  int k = 0;
  if (n < std::pow(10.0, d + 1)) {  // beyond, the rounded value has more than d digits before the point
    char r[512];
    std::snprintf(r, sizeof r, "%.*f", d, n);
    const int before = static_cast<int>(std::strchr(r, '.') - r);
    if (before == 1 && r[0] == '0') {
      fixed = r[2] != '0';
      k = 0;
    } else {
      k = before;
      fixed = k <= d;
    }
  }
  if (fixed) {
    std::snprintf(body, sizeof body, "%s%.*f", negative ? "-" : "", d - k, n);
    if (k == d) std::strcat(body, ".");
    right_justify(field, w - (e + 2), body);
    std::memset(field + w - (e + 2), ' ', static_cast<std::size_t>(e + 2));
    if (field[0] == '*') std::memset(field, '*', static_cast<std::size_t>(w));
    return;
  }
  std::snprintf(body, sizeof body, "%s%.*E", negative ? "-" : "", d, n);
  char* mark = std::strchr(body, 'E');
  const char sign = mark[1];
  const int exponent = std::atoi(mark + 2);
  const int digits = static_cast<int>(std::strlen(mark + 2));
  const int needed = exponent >= 100 ? 3 : exponent >= 10 ? 2 : 1;
  if (needed > e || digits > std::max(e, 2)) {
    std::memset(field, '*', static_cast<std::size_t>(w));
    return;
  }
  std::snprintf(mark, 32, "E%c%0*d", sign, e, exponent);
  right_justify(field, w, body);
}

struct Group {
  const char* name;
  std::uint64_t count;
  double (*value)(std::uint64_t i, std::mt19937_64& random);
};

double random_bits(std::uint64_t, std::mt19937_64& random) { return std::bit_cast<double>(random()); }

// Log-uniform over the fixed-form range and a little beyond.
double log_uniform(std::uint64_t, std::mt19937_64& random) {
  std::uniform_real_distribution<double> exponent(-5.0, 17.0);
  return std::pow(10.0, exponent(random)) * ((random() & 1) ? -1.0 : 1.0);
}

// A few binary digits: exact ties at many decimal places.
double short_binary(std::uint64_t, std::mt19937_64& random) {
  const double m = static_cast<double>(random() % (1u << 20)) + 1.0;
  const int shift = static_cast<int>(random() % 90) - 30;
  return std::ldexp(m, -shift);
}

// Within a thousand steps of the points where the form or a digit count
// changes: 10^j, 10^j - 5 10^(j - 16) (16 digits carry), 10^j - 5 10^-16
// (15 places carry) and the same two for 8 digits and 7 places, for j from
// -20 to 17, and of the powers of ten across the whole range.
double near_boundaries(std::uint64_t i, std::mt19937_64&) {
  const std::uint64_t steps = 2001;
  const std::uint64_t point = i / steps;
  const int offset = static_cast<int>(i % steps) - 1000;
  double base;
  if (point < 5 * 38) {
    const int j = static_cast<int>(point / 5) - 20;
    const double p = std::pow(10.0, j);
    switch (point % 5) {
      case 0:
        base = p;
        break;
      case 1:
        base = p - 5.0 * std::pow(10.0, j - 16);
        break;
      case 2:
        base = p - 5e-16;
        break;
      case 3:
        base = p - 5.0 * std::pow(10.0, j - 8);
        break;
      default:
        base = p - 5e-8;
        break;
    }
  } else {
    base = std::pow(10.0, static_cast<int>(point - 5 * 38) - 323);
  }
  double v = base;
  for (int s = 0; s < std::abs(offset); ++s) v = std::nextafter(v, offset < 0 ? 0.0 : HUGE_VAL);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 8;
  std::uint64_t scale = 1;
  if (argc > 1) threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) scale = std::strtoull(argv[2], nullptr, 10);
  if (threads == 0) threads = 1;

  const Group groups[] = {
      {"random bit patterns", 40'000'000 * scale, random_bits},
      {"log-uniform 1e-5 to 1e17", 40'000'000 * scale, log_uniform},
      {"short binary fractions (ties)", 20'000'000 * scale, short_binary},
      {"near form and carry boundaries", (5 * 38 + 632) * 2001, near_boundaries},
  };
  struct Field {
    int w, d, e;
  };
  const Field fields[] = {{24, 15, 3}, {15, 7, 2}};

  const auto start = std::chrono::steady_clock::now();
  std::mutex report;
  int shown = 0;
  bool all_good = true;
  for (const Field& f : fields) {
    for (const Group& g : groups) {
      std::atomic<std::uint64_t> next{0}, mismatches{0};
      constexpr std::uint64_t block = 1u << 16;
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          char got[64], want[64];
          for (;;) {
            const std::uint64_t from = next.fetch_add(block);
            if (from >= g.count) break;
            const std::uint64_t to = std::min(g.count, from + block);
            std::mt19937_64 random(from * 2654435761u + static_cast<std::uint64_t>(f.w));
            std::uint64_t bad = 0;
            for (std::uint64_t i = from; i < to; ++i) {
              const double v = g.value(i, random);
              text::format_real_field(v, f.w, f.d, f.e, got);
              reference_field(v, f.w, f.d, f.e, want);
              if (std::memcmp(got, want, static_cast<std::size_t>(f.w)) != 0) {
                ++bad;
                std::lock_guard<std::mutex> lock(report);
                if (shown < 20) {
                  ++shown;
                  std::printf("mismatch (%d, %d, %d) %a (%.17g): got [%.*s] want [%.*s]\n", f.w, f.d, f.e, v,
                              v, f.w, got, f.w, want);
                }
              }
            }
            mismatches += bad;
          }
        });
      }
      for (std::thread& t : pool) t.join();
      std::printf("(%d, %d, %d) %-32s %llu values, %llu mismatches\n", f.w, f.d, f.e, g.name,
                  static_cast<unsigned long long>(g.count),
                  static_cast<unsigned long long>(mismatches.load()));
      if (mismatches.load() != 0) all_good = false;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f s, %u threads\n", seconds, threads);
  return all_good ? 0 : 1;
}
