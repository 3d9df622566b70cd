// How a copy from a file with a length will go, decided in one place from
// the two files' facts, the positions, the count and the tuning, before a
// byte moves; copy.cpp carries the plan out.
#ifndef BYTEPUT_PLAN_H_
#define BYTEPUT_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "file.h"
#include "storage.h"
#include "tuning.h"

namespace byteput {

// Source bytes [from, from + size) to destination bytes [to, to + size).
struct Run {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t size = 0;
  Mover mover = Mover::kBuffers;  // the first mover tried
  enum class Order {
    kFirstByteFirst,
    // In pieces of at most `piece` bytes, the last first, each first byte
    // first: a run moved up within one file then reads every byte before
    // it overwrites it.
    kLastPieceFirst,
    // A hole of the source within the destination's old length: nothing
    // is read, and the destination's range is made to read as zeros.
    kZeros,
  };
  Order order = Order::kFirstByteFirst;
  std::int64_t piece = 0;  // for kLastPieceFirst
};

// Runs that go side by side, each on a thread of its own with buffers of
// its own; a step with one run goes in the tool's own thread.
struct Step {
  std::vector<Run> runs;
  // The runs grow the destination side by side, in order from the end it
  // had before them: after a fault it is cut back to the end of what they
  // moved without a gap from the first run's start, so that no zeros lie
  // between its old bytes and the copy's.
  bool cut_back = false;
};

// How often a copy into `destination` flushes it to learn what it has
// stored: for a filesystem that takes writes before it stores them; 0
// for one that stores them as they are made.
std::int64_t confirm_every(const FileFacts& destination, const Tuning& tuning);

// Where a copy's bytes meet the destination.
enum class Placement {
  kAtOffset,      // at the offset on, at positions
  kPastOwnedEnd,  // an append at positions past an end that the tool holds
                  // alone (own_end), until another program opens the file
  kAtSharedEnd,   // an append beside other programs' appends: each block at
                  // the file's end as one step, wherever theirs moved it
};

struct CopyPlan {
  // In order: a step starts once the one before has ended without a fault.
  std::vector<Step> steps;
  std::size_t block = 1;  // the most the buffers move at a time
  // Blocks and ranges end where the destination's position is a multiple
  // of this, so that only the copy's two ends touch a page or a sector in
  // part; none for a copy of one block, which is not cut.
  std::optional<std::int64_t> cut;
  // A block lies in the reading buffer at its source position modulo
  // this, and in the writing buffer at its destination position modulo
  // the other: a cache line, or a device's sector where it is read or
  // written past its cache.
  std::size_t source_alignment = kCacheLine;
  std::size_t destination_alignment = kCacheLine;
  bool past_device_cache = false;  // the destination is written past the
                                   // system's cache
  bool cached_edges = false;       // ... but for the pages that a write covers
                                   // in part, which go through it
  bool source_past_cache = false;  // ... and the source read past it
  bool huge_pages = false;  // the buffer that blocks are written from lies
                            // in huge pages (tuning.h, kHugePage)
  // The copy's data grows the destination up to here, where it does.
  std::optional<std::int64_t> growth_end;
  // The destination's length once the steps are done, where the copy ends
  // in a hole past the old end that no write reaches.
  std::optional<std::int64_t> length_at_end;
  Placement placement = Placement::kAtOffset;
  // Room past a regular file's end is reserved this far ahead of the
  // writes that grow it (room.h), shared by the ranges of a step; 0 for
  // none: an append at a shared end could give back none of it without
  // taking what other programs appended.
  std::int64_t room_ahead = 0;
  // The destination is flushed each time this many more bytes have been
  // written, and once at the end (confirmation.h); 0 for never.
  std::int64_t confirm_every = 0;
};

// What the plan may need to know beyond the two files' facts, asked only
// of a copy that could go in ranges side by side, and once each however
// many windows the copy is planned in: the machine's processors, and the
// bytes of dirty pages the system lets build up before it starts writing
// them back.
class Circumstances {
 public:
  explicit Circumstances(
      std::function<unsigned()> processors = [] { return 1U; },
      std::function<std::int64_t()> dirty_limit = [] { return INT64_MAX; })
      : ask_processors_(std::move(processors)),
        ask_dirty_limit_(std::move(dirty_limit)) {}

  unsigned processors();
  std::int64_t dirty_limit();

 private:
  std::function<unsigned()> ask_processors_;
  std::function<std::int64_t()> ask_dirty_limit_;
  std::optional<unsigned> processors_;
  std::optional<std::int64_t> dirty_limit_;
};

// Bytes [start, end) of a copy's source and the runs of data among them,
// in order; holes lie between them. A copy whose holes stay holes is
// planned and carried out a window of the source's data map at a time,
// so that a source of many runs needs no more memory than a window's.
struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<Extent> data;
};

// Whether a copy of `count` bytes takes the source's map of holes: not
// one shorter than the shortest hole worth skipping, nor one that writes
// every byte (leaves_holes, and an append at a shared end).
bool maps_holes(const FileFacts& destination, const Sharing& sharing,
                Placement placement, std::int64_t count, const Tuning& tuning);

// Whether a copy of `count` bytes asks the system to read its source far
// ahead: one longer than a block.
bool reads_ahead(std::int64_t count, const Tuning& tuning);

// Whether a copy of `count` bytes to `offset` asks whether `destination`
// holds room past its end already (the user's, which the copy must not
// take): one that grows it at positions, where the question costs a call.
bool asks_room_past_end(const FileFacts& destination, std::int64_t offset,
                        std::int64_t count, Placement placement);

// Whether a copy into `destination` leaves the source's holes as holes:
// not within one storage, where the holes would move under the copy, nor
// into what is neither a file nor a device (a character device such as
// /dev/null), which has none to leave. Where it does not, the whole copy
// is one window and all of it data.
bool leaves_holes(const FileFacts& destination, const Sharing& sharing);

// How source bytes `window` of a copy of `count` bytes from the start of
// `source` go to `offset` on in `destination`; what depends on the whole
// copy (the block, the caches) is decided from `count`, and is the same in
// every window. Where `sharing` says that both are one storage, every byte
// is copied, and where the two ranges overlap, the copy reads every byte
// before it overwrites it. The copy is one that check_fits let pass: its
// end is a position. An append at the shared end goes in one stream
// through the buffers, every byte written, holes too: no position past
// the end is the tool's to skip to.
CopyPlan plan_copy(const FileFacts& source, const FileFacts& destination,
                   std::int64_t offset, std::int64_t count,
                   const Window& window, const Sharing& sharing,
                   Placement placement, Circumstances* circumstances,
                   const Tuning& tuning);

}  // namespace byteput

#endif  // BYTEPUT_PLAN_H_
