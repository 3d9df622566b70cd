// Carrying out a copy's plan: the buffers, the movers, the ranges side by
// side, and the checks before anything is written.
#ifndef BYTEPUT_COPY_H_
#define BYTEPUT_COPY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "arrived.h"
#include "buffer.h"
#include "confirmation.h"
#include "control.h"
#include "fault.h"
#include "file.h"
#include "file_io.h"
#include "held_end.h"
#include "plan.h"
#include "tuning.h"

namespace byteput {

// Where the copy's blocks pass: each block is written from the writing
// buffer, at the place within the destination's alignment (a cache line,
// or a sector for a device past its cache) that its position has. It is
// read straight there where that place suits the source's position as
// well; else it is read into the reading buffer at the place that does,
// and moves over. The kernel copies a block into or out of the page cache
// at a fraction of its speed when the two addresses lie at different
// places within a cache line, and a device past its cache takes whole
// sectors from aligned memory only; the move in between uses vector loads
// and stores, which do not care. Written past a device's cache, the
// writing buffer lies in huge pages where the system has them (tuning.h,
// kHugePage).
struct CopyBuffers {
  // For blocks of up to `block` bytes of a copy that goes as `strategy`
  // says; the writing buffer in huge pages where `huge_pages`.
  CopyBuffers(std::size_t block, bool huge_pages, const CopyStrategy& strategy,
              Io& io)
      : block_size(block),
        source_alignment(strategy.source_alignment),
        destination_alignment(strategy.destination_alignment),
        reading(io, block + strategy.source_alignment,
                memory_alignment(block, strategy.source_alignment)),
        writing(io, block + strategy.destination_alignment,
                huge_pages
                    ? kHugePage
                    : memory_alignment(block, strategy.destination_alignment)) {
    if (huge_pages && ok()) {
      io.use_huge_pages(writing.data(), writing.allocated());
    }
  }
  bool ok() const {
    return reading.data() != nullptr && writing.data() != nullptr;
  }

  // A buffer for blocks under a page needs no more alignment than the
  // place its blocks take asks (a cache line, or a device's sector): a 16 B
  // patch's buffers at a page cost the allocator more than the copy.
  static std::size_t memory_alignment(std::size_t block, std::size_t place) {
    return block < static_cast<std::size_t>(kPage) ? place
                                                   : CopyBuffer::kAlignment;
  }

  std::size_t block_size;
  std::size_t source_alignment;
  std::size_t destination_alignment;
  CopyBuffer reading;
  CopyBuffer writing;
};

// The fault of a read of the source that did less than asked, with
// `fault`: its end where the system gave none.
inline Fault source_fault(const Fault& fault) {
  return fault.failed() ? fault.of_source()
                        : Fault{Fault::Kind::kSourceEnded, 0};
}

// The fault of the destination that the tool finds itself, with the
// system's code `error` (kErrorNoSpace, ...).
inline Fault destination_fault(int error) {
  return Fault::system(error).of_destination();
}

// What the engine works with besides the files: the system, behind its
// interface, and the run's control, which asks a copy to stop and counts
// what arrived.
struct Context {
  Io& io;
  CopyControl& control;
};

// What the moves of a copy keep track of as they go: where an append's
// bytes landed at a shared end, the flushes of a filesystem that stores
// writes late, where the copy's bytes arrived, and whether an append
// still holds the end it took alone.
struct Tracks {
  Landing* landing;
  Confirmation* confirmation;
  Arrived* arrived;
  HeldEnd* held_end;
};

// How a copy ended and what it left, for files and streams alike: its
// fault (none where every byte went), the bytes it wrote, where an
// append's bytes went once it shared the end, where its bytes arrived and
// how far it made the destination (Arrived), and what a filesystem that
// stores writes late confirmed once a flush failed. `buffer_size` is the
// memory a stream's buffer asked for, where it could not be had.
struct CopyOutcome {
  Fault fault;
  std::int64_t copied = 0;
  Landing landing;
  std::vector<Extent> arrived;
  std::int64_t reach = 0;
  bool grew_in_parts = false;
  std::optional<Confirmed> confirmed;
  std::int64_t buffer_size = 0;

  // Takes what `arrival` and `confirmation` tell of the copy, and its
  // landing.
  void take(const Landing& landed, const Arrived& arrival,
            const Confirmation& confirmation) {
    landing = landed;
    arrived = arrival.spans();
    reach = arrival.reach();
    grew_in_parts = arrival.grew_in_parts();
    confirmed = confirmation.confirmed();
  }
};

// After a copy that grew a file whose filesystem allocates ahead of the
// writes on its own (XFS), on success or after a failure: what it
// allocated past the end goes back, where the strategy says so.
void give_back_allocation_ahead(Io& io, const File& destination,
                                const CopyStrategy& strategy);

// Refuses, before anything is written, a copy of `count` bytes at `offset`
// that cannot fit: one that would pass the largest position, or reach past
// the end of a device, which cannot grow.
Fault check_fits(const FileFacts& destination, std::int64_t offset,
                 std::int64_t count);

// Takes the files past their caches where `strategy` says so, once before
// the copy's first byte.
void take_past_caches(const Context& context, const CopyStrategy& strategy,
                      File* source, File* destination);

// Carries out `plan`, a window of a copy from `source` into `destination`
// that goes as `strategy` says, through `buffers` (made for the plan, or
// for an earlier window's: their blocks are then no larger than the
// buffers) and the buffers of its ranges, keeping `tracks`. After a
// failure every byte of the destination is either its old byte or the one
// the copy would have put there, and the destination has no hole. An
// append that gives up the end it held alone (kEndWanted) stops likewise,
// each range at its next block.
Fault carry_out(const Context& context, const CopyStrategy& strategy,
                const WindowPlan& plan, File* source, File* destination,
                const CopyBuffers& buffers, const Tracks& tracks);

// Carries out `plan`, a block of a stream whose bytes from source
// position `start` on are held at `bytes` already (and were counted as
// they arrived), into `destination`, as carry_out does.
Fault carry_out_held(const Context& context, const CopyStrategy& strategy,
                     const WindowPlan& plan, const char* bytes,
                     std::int64_t start, const File& destination,
                     const Tracks& tracks);

}  // namespace byteput

#endif  // BYTEPUT_COPY_H_
