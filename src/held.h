// What the destination holds after a copy that a stop or a failure ended,
// for the note on standard error: exactly which of its bytes hold the
// copy, from where the copy's bytes arrived, whether it keeps old bytes
// elsewhere, how long it grew, and where its filesystem stores writes
// late, what a flush confirmed.
#ifndef BYTEPUT_HELD_H_
#define BYTEPUT_HELD_H_

#include <cstdint>
#include <optional>
#include <string>

#include "copy.h"
#include "fault.h"
#include "job.h"

namespace byteput {

// The note of a copy as `request` asked, between the files of `names`,
// that `fault` ended (none where it went through) with `outcome`; the
// destination is `length` bytes long now, where that can be told.
std::string held_after(const Fault& fault, const Names& names,
                       const CopyRequest& request, const CopyOutcome& outcome,
                       std::optional<std::int64_t> length);

}  // namespace byteput

#endif  // BYTEPUT_HELD_H_
