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

// How a stream's copy ended: all of it (or all the count asked for), or
// its fault: kShortOfCount where it ended within the hold, before the
// count, and nothing was written; kNoBuffer where the buffer could not be
// had, and nothing was read.
struct StreamCopy {
  Fault fault;
  std::int64_t copied = 0;  // the bytes written
  std::int64_t buffer_size = 0;
  Landing landing;              // where an append's bytes went
  std::vector<Extent> arrived;  // where the copy's bytes arrived
  std::int64_t reach = 0;       // how far it made the destination
  // How far the destination holds the copy's bytes for certain, where its
  // filesystem stores writes late and failed a flush.
  std::optional<Confirmed> confirmed;
};

// Copies what `source` delivers to `offset` on in `destination`, whose
// facts as the copy finds it are `found`: without a count to its end, as
// it arrives. With a count, never past it, and first the hold
// (tuning.stream_hold) before anything is written, so that a stream that
// ends within it leaves the destination untouched; the rest follows as it
// arrives. The copy goes as plan_stream_strategy and plan_stream_block
// lay it out: an append at the end it shares with other programs
// (`placement`) writes each block there, every byte of it, with no room
// reserved.
StreamCopy copy_from_stream(const Context& context, const File& source,
                            const File& destination, const FileFacts& found,
                            std::int64_t offset,
                            std::optional<std::int64_t> count,
                            Placement placement, Circumstances* circumstances,
                            const Tuning& tuning);

}  // namespace byteput

#endif  // BYTEPUT_STREAM_H_
