// Fuzz target of the group-file reader: any bytes, read as a group file for
// the text group FPATH and for the number group MPARA.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/fixed_text.h"
#include "text/group_read.h"

namespace {

using text::GroupVariable;
using Kind = GroupVariable::Kind;

// Cuts the bytes into records as a file unit does.
std::vector<std::string_view> records_of(std::string_view bytes) {
  std::vector<std::string_view> records;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    records.push_back(line);
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
  }
  return records;
}

// Every result is a valid outcome of a read: complete, or one of its errors.
void check_status(int status) {
  switch (status) {
    case 0: case 17: case 18: case 19: case 24: case 64:
      return;
    default:
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> records = records_of(bytes);
  std::size_t listed = 0;
  const text::ListingSink listing = [&listed](std::string_view line) { listed += line.size(); };

  {
    text::FixedText<200> fname, infile, outfile;
    const std::array<GroupVariable, 3> variables{{
        {"FNAME", Kind::text, fname.span()},
        {"INFILE", Kind::text, infile.span()},
        {"OUTFILE", Kind::text, outfile.span()},
    }};
    std::size_t next = 0;
    const text::RecordSource source = [&](std::string_view& record) {
      if (next >= records.size()) return -1;
      record = records[next++];
      return 0;
    };
    check_status(text::scan_group(source, listing, {"FPATH", variables}));
  }
  {
    std::int32_t integers[3] = {};
    double reals[5] = {};
    const std::array<GroupVariable, 8> variables{{
        {"DELT_T", Kind::integer, {}, &integers[0]},
        {"DTYPE", Kind::integer, {}, &integers[1]},
        {"CAL_STEP", Kind::integer, {}, &integers[2]},
        {"INALG_S", Kind::real, {}, nullptr, &reals[0]},
        {"GRALG_S", Kind::real, {}, nullptr, &reals[1]},
        {"CAPALG_S", Kind::real, {}, nullptr, &reals[2]},
        {"VOLALG_S", Kind::real, {}, nullptr, &reals[3]},
        {"ABSTMP", Kind::real, {}, nullptr, &reals[4]},
    }};
    std::size_t next = 0;
    const text::RecordSource source = [&](std::string_view& record) {
      if (next >= records.size()) return -1;
      record = records[next++];
      return 0;
    };
    check_status(text::scan_group(source, listing, {"MPARA", variables}));
  }
  return 0;
}
