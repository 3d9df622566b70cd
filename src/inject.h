// The tool's one job: copy a source file's bytes into a destination file at
// an offset.
#ifndef BYTEPUT_INJECT_H_
#define BYTEPUT_INJECT_H_

#include <string>

#include "control.h"
#include "file_io.h"
#include "tuning.h"

namespace byteput {

// Copies the first `count_text` bytes of the source (all of it when
// `count_text` is null) over the destination from byte `offset_text` on (its
// end when negative), growing it where the copy reaches past its end. Prints
// exactly one line, the report or the refusal, and returns its status.
// `tuning` shapes how the bytes move, never what arrives; `io` is the
// system the bytes move through, and `control` follows the copy (its
// stop, its progress).
int inject_file(const char* source_file, const char* destination_file,
                const char* offset_text, const char* count_text,
                const Tuning& tuning, CopyControl& control, Io& io);

// The note that standard output did not take the report, for `fault`.
std::string report_not_written(const Fault& fault);

}  // namespace byteput

#endif  // BYTEPUT_INJECT_H_
