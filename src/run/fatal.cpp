// The fatal error report: heading, message template, traceback of the active
// calls, one write to standard error, every unit closed, exit status.
#include "run/fatal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "run/endings.h"
#include "run/output_texts.h"
#include "run/unit.h"

#ifdef KELVARA_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace run {
namespace {

// Limit in bytes on the report text that add_frame() keeps to, with the message line and heading
// counted in and room held back for the closing notice.
constexpr std::size_t report_limit = 16384;

// Takes the first entry with this number. A number outside the table gets unknown_error, which
// still has places for the unit and the file.
std::string_view template_of(int number) {
  for (const texts::ErrorText& entry : texts::error_table) {
    if (entry.number == number) return entry.text;
  }
  return texts::unknown_error;
}

// A notice that ends a traceback: an empty line, then the notice's line.
void append_notice(std::string& report, std::string_view notice) {
  report.push_back('\n');
  report.append(notice);
  report.push_back('\n');
}

// Appends exactly `width` characters. Longer text is cut first, which also keeps width -
// text.size() from wrapping below zero.
void pad_right(std::string& out, std::string_view text, std::size_t width) {
  text = text.substr(0, std::min(text.size(), width));
  out.append(text);
  out.append(width - text.size(), ' ');
}

// The result is a view into `path`, so the caller's characters must outlive it.
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The routine's readable name without its parameter list.
std::string routine_name(const char* function) {
  // An empty result makes traceback_line() print "Unknown".
  if (function == nullptr || *function == '\0') return {};
  std::string name = function;
  int status = 0;
  // Names that are not mangled C++ names, such as main, fail here with a nonzero status and stay
  // as given. The buffer comes from malloc, hence std::free, which accepts null.
  char* demangled = abi::__cxa_demangle(function, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  const std::size_t paren = name.find('(');
  if (paren != std::string::npos && paren > 0) name.resize(paren);
  return name;
}

// Asks the loader which loaded object holds `pc`, and falls back to the running executable's own
// path.
std::string image_name(std::uintptr_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr &&
      *info.dli_fname != '\0') {
    return std::string(base_name(info.dli_fname));
  }
  std::array<char, 4096> path{};
  // readlink() writes no terminating null, so the name's length comes from `n`.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n > 0) return std::string(base_name(std::string_view(path.data(), static_cast<std::size_t>(n))));
  return {};
}

// State of one traceback, passed to the callbacks as their void pointer. `report` is borrowed from
// append_traceback(); `overflow` stops the walk, while `abnormal` only selects the closing notice.
struct Walk {
  std::string* report;
  bool overflow = false;
  bool abnormal = false;
};

[[maybe_unused]] void add_frame(Walk& walk, std::uintptr_t pc, const char* file, int line,
                                const char* function) {
  if (walk.overflow) return;
  std::string entry = traceback_line(image_name(pc), pc, routine_name(function), line,
                                     file != nullptr ? base_name(file) : std::string_view{});
  entry.push_back('\n');
  // The 2 stands for the line feeds append_notice() puts around the notice. With its 54
  // characters, the report may reach 16384 - 56 = 16328 bytes by frames, so the notice still fits.
  if (walk.report->size() + entry.size() + texts::traceback_overflow.size() + 2 > report_limit) {
    walk.overflow = true;
    return;
  }
  walk.report->append(entry);
}

#ifdef KELVARA_HAVE_LIBBACKTRACE
// Nothing to do here: a failed creation shows as a null state, which append_traceback() handles.
void on_state_error(void*, const char*, int) {}

void on_walk_error(void* data, const char*, int errnum) {
  // -1 only says that no debug information was found; the walk goes on.
  if (errnum != -1) static_cast<Walk*>(data)->abnormal = true;
}

int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto* walk = static_cast<Walk*>(data);
  // The walk ends with a marker frame of address -1 below the entry point.
  if (pc == static_cast<std::uintptr_t>(-1)) return 0;
  add_frame(*walk, pc, file, line, function);
  // A nonzero return tells libbacktrace to stop walking.
  return walk->overflow ? 1 : 0;
}
#endif

void append_traceback(std::string& report) {
  report.append(traceback_heading());
  report.push_back('\n');
  Walk walk{&report};
#ifdef KELVARA_HAVE_LIBBACKTRACE
  // Threaded: runs on several threads may report at once.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, on_state_error, nullptr);
  if (state == nullptr) {
    walk.abnormal = true;
  } else {
    // Skip the report's own machinery: this function, ending_of() and
    // raise_report().
    backtrace_full(state, 3, on_frame, on_walk_error, &walk);
  }
#else
  // Without the library the traceback is the heading followed by the abnormal notice.
  walk.abnormal = true;
#endif
  // Overflow is tested first, so a walk with both flags set gets a single notice.
  if (walk.overflow) {
    append_notice(report, texts::traceback_overflow);
  } else if (walk.abnormal) {
    append_notice(report, texts::traceback_abnormal);
  }
}

// The ending of error `number`: its message line (`message`, or the bare
// template of the number) and the traceback of the active calls.
Ending ending_of(int number, const std::string* message) {
  Ending ending{number, {}};
  std::string& report = ending.report;
  // A string append that throws leaves the string unchanged, so whatever was added before memory
  // ran out stays in the report.
  try {
    report = message != nullptr ? *message : fatal_message(number, 0, {});
    report.push_back('\n');
    append_traceback(report);
  } catch (const std::bad_alloc&) {
    // No memory left for the traceback: the message line alone.
    if (report.empty()) report = texts::out_of_memory_report;
  }
  return ending;
}

[[noreturn]] void raise_report(int number, const std::string* message) { throw ending_of(number, message); }

}  // namespace

std::string fatal_message(int number, int unit, std::string_view file) {
  std::string out = std::string(texts::report_heading) + std::to_string(number) + "): ";
  const std::string_view form = template_of(number);
  // The file name goes to `out` and is never rescanned, so a percent sign in it stays literal.
  // Number 30 with unit 36 and file a.csv gives "forrtl: severe (30): open failure, unit 36, file
  // a.csv".
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '%' && i + 1 < form.size() && form[i + 1] == 'd') {
      out.append(std::to_string(unit));
      ++i;
    } else if (form[i] == '%' && i + 1 < form.size() && form[i + 1] == 's') {
      out.append(file);
      ++i;
    } else {
      out.push_back(form[i]);
    }
  }
  return out;
}

std::string traceback_heading() {
  std::string out;
  // Each of the first four widths is a column of traceback_line() plus its two blanks: 17+2, 16+2,
  // 17+2, 10+2. Change both together or the headings shift.
  constexpr std::array<std::size_t, 5> widths{19, 18, 19, 12, 19};
  for (std::size_t i = 0; i < widths.size(); ++i) pad_right(out, texts::traceback_columns[i], widths[i]);
  return out;
}

std::string traceback_line(std::string_view image, unsigned long long pc, std::string_view routine, int line,
                           std::string_view source) {
  constexpr std::string_view unknown = texts::unknown;
  std::string out;
  pad_right(out, image.empty() ? unknown : image, 17);
  out.append("  ");
  // Sixteen digits and the terminating null; 0x401a2c prints as 0000000000401A2C.
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llX", pc);
  out.append(hex.data(), 16);
  out.append("  ");
  pad_right(out, routine.empty() ? unknown : routine, 17);
  out.append("  ");
  const std::string number = line > 0 ? std::to_string(line) : std::string(unknown);
  if (number.size() < 10) out.append(10 - number.size(), ' ');
  out.append(number);
  out.append("  ");
  out.append(source.empty() ? unknown : source);
  return out;
}

void fatal(int number, int unit, std::string_view file) {
  std::string message;
  try {
    message = fatal_message(number, unit, file);
  } catch (const std::bad_alloc&) {
    // The original error gives way to 41 in both status and text. The null message makes
    // ending_of() try the template again, with a fixed text as last resort.
    raise_report(41, nullptr);
  }
  raise_report(number, &message);
}

// Unit 0 and an empty name fill any placeholders, so this suits templates that have none.
void fatal(int number) {
  std::string message;
  try {
    message = fatal_message(number, 0, {});
  } catch (const std::bad_alloc&) {
    raise_report(41, nullptr);
  }
  raise_report(number, &message);
}

// Returns the Ending instead of throwing it, because run_ending() calls this inside its catch
// handlers and passes the result to end_with().
Ending out_of_memory_ending() {
  std::string message;
  try {
    message = fatal_message(41, 0, {});
  } catch (const std::bad_alloc&) {
    return ending_of(41, nullptr);
  }
  // In the three frames that append_traceback() skips, this function takes the place of
  // raise_report().
  return ending_of(41, &message);
}

}  // namespace run
