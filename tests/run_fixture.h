// A fresh working directory for one run of the built program, with what the
// run left behind: exit status, standard output, standard error and files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara_test {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t lf = text.find('\n', begin);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, lf - begin));
    begin = lf + 1;
  }
  return lines;
}

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Escapes the characters of `s` that a regular expression gives a meaning.
inline std::string regex_quote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The first line of a fatal error report with its line end, as a regular
// expression anchored at the start of standard error.
inline std::string report_line_regex(int number, const std::string& message, int unit,
                                     const std::string& file) {
  return "^forrtl: severe \\(" + std::to_string(number) + "\\): " + regex_quote(message) + ", unit " +
         std::to_string(unit) + ", file " + regex_quote(file) + "\n";
}

// Runs the shell command line `command` in `cwd`, with its standard output
// and standard error caught in files of that directory (removed afterwards).
inline RunResult run_in(const fs::path& cwd, const std::string& command) {
  const std::string out = (cwd / ".run-stdout").string();
  const std::string err = (cwd / ".run-stderr").string();
  const std::string line = "cd '" + cwd.string() + "' && " + command + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(line.c_str());
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(out);
  result.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return result;
}

class WorkDir {
 public:
  WorkDir() {
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("kelvara-run-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const fs::path& path() const { return dir_; }
  void write(const std::string& name, const std::string& content) const { write_file(dir_ / name, content); }
  std::string read(const std::string& name) const { return read_file(dir_ / name); }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

  // Runs the program in this directory with no arguments. `prefix` goes
  // before the program, e.g. an environment setting or a shell limit such
  // as "ulimit -v 40000 &&".
  RunResult run(const std::string& prefix = "") const { return run_in(dir_, prefix + " '" KELVARA_BIN "'"); }

 private:
  fs::path dir_;
};

}  // namespace kelvara_test
