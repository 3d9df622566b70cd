// Sources whose length is known only once they have been read: pipes,
// sockets, /dev/stdin, process substitution, character devices, files that
// do not know their size. They are copied as they arrive, in bounded
// memory, however long they are.
#ifndef BYTEPUT_STREAM_H_
#define BYTEPUT_STREAM_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "copy.h"
#include "file.h"
#include "file_io.h"
#include "plan.h"
#include "tuning.h"

namespace byteput {

// Copies what `source` delivers as `request` asks: without a count to its
// end, as it arrives. With a count, never past it, and first the hold
// (tuning.stream_hold) before anything is written, so that a stream that
// ends within it leaves the destination untouched; the rest follows as it
// arrives. The copy goes as plan_stream_strategy and plan_stream_block
// lay it out: an append at the end it shares with other programs writes
// each block there, every byte of it, with no room reserved. Its outcome
// is kShortOfCount where the stream ended within the hold, before the
// count, and nothing was written; kNoBuffer where the buffer could not be
// had, and nothing was read.
CopyOutcome copy_from_stream(const Context& context, const File& source,
                             const File& destination,
                             const CopyRequest& request,
                             Circumstances* circumstances,
                             const Tuning& tuning);

}  // namespace byteput

#endif  // BYTEPUT_STREAM_H_
