// The same-file record, as a free-form record of the roles of two units.
#include "text/same_file_record.h"

#include "run/file_identity.h"
#include "run/output_texts.h"
#include "text/free_write.h"

namespace text {

void write_same_file_record(run::Unit& to, int unit, int other) {
  FreeWrite w;
  free_write_begin(w, to);
  free_write_text(w, run::file_role(unit));
  free_write_text(w, run::texts::same_file_as);
  free_write_text(w, run::file_role(other));
  free_write_end(w);
}

}  // namespace text
