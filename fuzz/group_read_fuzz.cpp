// Fuzz target of the group-file reader: any bytes, read as a group file for
// the text group FPATH and for the number group MPARA, from whole records and
// from the same records in pieces, which must read alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    case 0:
    case 17:
    case 18:
    case 19:
    case 24:
    case 64:
      return;
    default:
      std::abort();
  }
}

// Hands out whole records.
text::RecordSource whole_source(const std::vector<std::string_view>& records, std::size_t& next) {
  return [&records, &next](std::string_view& record) {
    if (next >= records.size()) return -1;
    record = records[next++];
    return 0;
  };
}

// Hands out the records in pieces of `size` characters.
text::PieceSource piece_source(const std::vector<std::string_view>& records, std::size_t size,
                               std::size_t& next, std::size_t& at) {
  return [&records, size, &next, &at](std::string_view& piece, bool& line_ends) {
    if (next >= records.size()) return -1;
    piece = records[next].substr(at, size);
    at += piece.size();
    line_ends = at == records[next].size();
    if (line_ends) {
      ++next;
      at = 0;
    }
    return 0;
  };
}

// Reads the group from whole records and from pieces: the same status, the
// same contents, the same listing.
template <typename Variables>
void read_both_ways(const std::vector<std::string_view>& records, std::size_t size,
                    std::string_view group_name) {
  Variables whole, pieces;
  std::string listed_whole, listed_pieces;
  std::size_t next = 0, at = 0;
  const int status_whole = text::scan_group(
      whole_source(records, next), [&](std::string_view line) { listed_whole.append(line).push_back('\n'); },
      {group_name, whole.variables});
  next = 0;
  const int status_pieces =
      text::scan_group(piece_source(records, size, next, at),
                       [&](std::string_view line) { listed_pieces.append(line).push_back('\n'); },
                       {group_name, pieces.variables});
  check_status(status_whole);
  if (status_whole != status_pieces || !whole.same_as(pieces) || listed_whole != listed_pieces) {
    std::abort();
  }
}

struct TextGroup {
  text::FixedText<200> fname, infile, outfile;
  const std::array<GroupVariable, 3> variables{{
      {"FNAME", Kind::text, fname.span()},
      {"INFILE", Kind::text, infile.span()},
      {"OUTFILE", Kind::text, outfile.span()},
  }};
  bool same_as(const TextGroup& other) const {
    return fname.full() == other.fname.full() && infile.full() == other.infile.full() &&
           outfile.full() == other.outfile.full();
  }
};

struct NumberGroup {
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
  bool same_as(const NumberGroup& other) const {
    return std::memcmp(integers, other.integers, sizeof integers) == 0 &&
           std::memcmp(reals, other.reals, sizeof reals) == 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces.
  const std::size_t piece_size = 1 + data[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> records = records_of(bytes);
  read_both_ways<TextGroup>(records, piece_size, "FPATH");
  read_both_ways<NumberGroup>(records, piece_size, "MPARA");
  return 0;
}
