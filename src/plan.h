// How a copy from a file with a length will go, decided in one place
// before a byte moves, from the two files' facts, the positions, the count,
// the circumstances and the tuning: what holds for the whole copy
// (plan_strategy), and the steps of each window of the source's data map
// (plan_window). copy.cpp carries them out.
#ifndef BYTEPUT_PLAN_H_
#define BYTEPUT_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "facts.h"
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
    // A hole of the source past the destination's old end, where the
    // filesystem allocates ahead of a growing file on its own: what it
    // allocated there is freed.
    kFreed,
    // A hole of the source past the destination's old end, where the
    // filesystem may keep no holes: the length moves through it a piece
    // (Tuning::length_step) at a time, so that a want of space stops it
    // where the room ends.
    kLengthened,
  };
  Order order = Order::kFirstByteFirst;
  std::int64_t piece = 0;  // for kLastPieceFirst and kLengthened
};

// Runs that go side by side, each on a thread of its own with buffers of
// its own; a step with one run goes in the tool's own thread.
struct Step {
  std::vector<Run> runs;
  // The runs grow the destination side by side, in order from the end it
  // had before them: after a fault it is cut back to the end of what they
  // moved without a gap from the first run's start, so that no zeros lie
  // between its old bytes and the copy's; where the fault was a want of
  // space, the rest goes on from there in one stream (rest_after_cut).
  bool cut_back = false;
  // Each run reserves room past the destination's end this far ahead of
  // its writes (room.h): the copy's room ahead, shared between the runs,
  // so that a tool killed mid-copy leaves no more than that behind.
  std::int64_t room_ahead = 0;
};

// Where a copy's bytes meet the destination.
enum class Placement {
  kAtOffset,      // at the offset on, at positions
  kPastOwnedEnd,  // an append at positions past an end that the tool holds
                  // alone (own_end), until another program opens the file
  kAtSharedEnd,   // an append beside other programs' appends: each block at
                  // the file's end as one step, wherever theirs moved it
};

// How often a copy flushes a file whose filesystem stores writes late:
// `every` bytes at first, then what the file takes in `within_ms`, but at
// least `every` and at most `most` bytes. `every` 0 for a file whose
// writes are stored as they are made, which is never flushed.
struct ConfirmBound {
  std::int64_t every = 0;
  std::int64_t most = 0;
  std::int64_t within_ms = 0;
};

// What holds for the whole copy, decided once before its first byte.
struct CopyStrategy {
  Placement placement = Placement::kAtOffset;
  // The source's data map is taken a window at a time and its holes stay
  // holes; else all of it is data, in one window.
  bool maps_holes = false;
  bool reads_ahead = false;  // the system is told to read the source ahead
  // The most the buffers move at a time in one stream, and in ranges side
  // by side. Blocks and ranges end where the destination's position is a
  // multiple of the cut, so that only the copy's two ends touch a page or
  // a sector in part; none for a copy of one block, which is not cut.
  std::size_t block = 1;
  std::optional<std::int64_t> cut;
  std::size_t range_block = 1;
  std::optional<std::int64_t> range_cut;
  // A block lies in the reading buffer at its source position modulo
  // this, and in the writing buffer at its destination position modulo
  // the other: a cache line, or a device's sector where it is read or
  // written past its cache (O_DIRECT).
  std::size_t source_alignment = kCacheLine;
  std::size_t destination_alignment = kCacheLine;
  // The buffers of the copy's own thread take blocks this large: the
  // largest any window of the copy may take (the ranges' where a run of it
  // may go side by side), so that no window needs others; in huge pages
  // where blocks that large are written past a device's cache (tuning.h,
  // kHugePage).
  std::size_t buffer_block = 1;
  bool huge_pages = false;
  bool past_device_cache = false;  // the destination is written past the
                                   // system's cache
  bool cached_edges = false;       // ... but for the pages that a write covers
                                   // in part, which go through it
  bool source_past_cache = false;  // ... and the source read past it
  // The destination's length as the copy finds it.
  std::int64_t old_end = 0;
  // Room past a regular file's end is reserved this far ahead of the
  // writes that grow it (fallocate, room.h); 0 for none: nothing grows,
  // the user holds room there already (but on XFS, own_room_from), or an
  // append at a shared end could give back none of it without taking what
  // other programs appended.
  std::int64_t room_ahead = 0;
  // How a range of the destination that is to read as zeros is made so,
  // and whether each block of zeros to write is read first and left where
  // it reads as zeros already: where its filesystem may tell no holes,
  // a thin image stays thin at the cost of a read.
  Zeroing zeroing = Zeroing::kWritten;
  bool reads_before_zeros = false;
  // A stream is read in `stream_blocks` blocks of this size, on a thread
  // of its own ahead of the writes where `reads_stream_ahead`, and its
  // first `stream_hold` bytes (a counted stream's hold and one byte more,
  // Tuning::stream_hold) are read before anything is written.
  // The kernel's copy shares the source's blocks with the destination: a
  // run of whole pages goes in one call, however short. The holes between
  // runs do not go with them: the gaps of the source's map may be extents
  // that fallocate allocated, which a copy would share as allocated.
  bool shares_blocks = false;
  std::size_t stream_buffer = 0;
  std::size_t stream_blocks = 1;
  // A stream's bytes are looked at in chunks of this size, at destination
  // multiples of it, for zeros (kZeroChunk, kFileZeroChunk).
  std::size_t zero_chunk = kZeroChunk;
  bool reads_stream_ahead = false;
  std::int64_t stream_hold = 0;
  // A stream into a device through the system's cache has each block
  // written back as the next is written, and waits for the one before: the
  // cache then holds two blocks at most, so that the copy goes at the
  // device's pace, its progress says so, and the flush at the end is short.
  bool writes_back = false;
  // Bytes written into a device through the system's cache that may still
  // wait for the flush at the end, as the progress line counts them. 0
  // where nothing waits so.
  std::int64_t cached_before_flush = 0;
  // The copy's own room lies from here on, and only it is given back: the
  // old end, or the end of the room the user held past it, where the
  // filesystem would allocate ahead on its own past that room (XFS).
  std::int64_t own_room_from = 0;
  // The destination's data map is asked this many runs of data at a time,
  // where its holes are looked for (Tuning::runs_at_once).
  std::size_t runs_at_once = 1;
  // An append past an end held alone, with no more than this left when
  // another program wants the end, goes on to its end first (HeldEnd).
  std::int64_t finished_before_end_goes = 0;
  // The destination is flushed each time the bytes written since the last
  // flush reach the bound, and once at the end (confirmation.h).
  ConfirmBound confirm;
  // The copy grows a file whose filesystem allocates ahead of the writes
  // on its own (XFS's speculative preallocation): what it allocated in
  // the holes past the old end goes back as the copy passes them, and
  // what it allocated past the end once the copy is over or has failed.
  bool frees_allocation_ahead = false;
};

// The steps that move one window of the source's data map.
struct WindowPlan {
  // In order: a step starts once the one before has ended without a fault.
  std::vector<Step> steps;
  // The strategy's block and cut, or its ranges' where a step goes side by
  // side; the buffers are made for this block.
  std::size_t block = 1;
  std::optional<std::int64_t> cut;
  bool huge_pages = false;  // the buffer that blocks are written from lies
                            // in huge pages (tuning.h, kHugePage)
  // The window's data grows the destination up to here, where it does.
  std::optional<std::int64_t> growth_end;
  // The destination's length once the steps are done, where the copy ends
  // in a hole past the old end that no write reaches.
  std::optional<std::int64_t> length_at_end;
  // The window's bytes that no step writes: holes past the old end, which
  // arrive as the steps end.
  std::int64_t skipped = 0;
};

// What the plan may need to know beyond the two files' facts, each asked
// only where a decision needs it and once however many windows the copy
// is planned in: the machine's processors and the bytes of dirty pages
// the system lets build up before it starts writing them back (for a
// copy that could go in ranges side by side), and where the room that
// the destination holds past its end already ends, where it holds some
// (`fallocate -n`, which stays the user's; for a copy that grows it at
// positions).
class Circumstances {
 public:
  explicit Circumstances(
      std::function<unsigned()> processors = [] { return 1U; },
      std::function<std::int64_t()> dirty_limit = [] { return INT64_MAX; },
      std::function<std::optional<std::int64_t>()> room_past_end =
          [] { return std::nullopt; })
      : ask_processors_(std::move(processors)),
        ask_dirty_limit_(std::move(dirty_limit)),
        ask_room_past_end_(std::move(room_past_end)) {}

  unsigned processors();
  std::int64_t dirty_limit();
  std::optional<std::int64_t> room_past_end();

 private:
  std::function<unsigned()> ask_processors_;
  std::function<std::int64_t()> ask_dirty_limit_;
  std::function<std::optional<std::int64_t>()> ask_room_past_end_;
  std::optional<unsigned> processors_;
  std::optional<std::int64_t> dirty_limit_;
  std::optional<std::optional<std::int64_t>> room_past_end_;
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

// Whether an append from `source` may hold `destination`'s end alone
// (Io::own_end) and write past it at positions: where the source has a
// length (a stream writes as its producer sends, and would keep every
// other open waiting that long), where the destination takes writes at
// positions, and where the lease covers every name that another program
// can append through: a file of a local filesystem. Not through FUSE or a
// network filesystem (bindfs shows a real file that others write to
// directly, and an sshfs or NFS server's own writers are not the client's
// to see), nor on overlayfs (the lease lies on the overlay's file, and
// the real file beneath can be opened by its own name, which the overlay
// holds open and so keeps from any lease of the tool's). Where the rest
// allows it, `lease_break_time` tells whether the system waits for the
// end long enough (kShortestLeaseBreakTime).
bool may_hold_end_alone(
    const FileFacts& source, const FileFacts& destination,
    const std::function<std::optional<std::int64_t>()>& lease_break_time);

// What a copy is asked to do once the checks have let it pass: from the
// start of a source of `source`'s facts, `count` bytes (a stream's may be
// none: all it delivers) to `offset` on in a destination as the copy finds
// it (`found`), the two sharing bytes as `sharing` says, placed as
// `placement` says. Where it has a count, its end is a position.
struct CopyRequest {
  FileFacts source;
  FileFacts found;
  std::int64_t offset = 0;
  std::optional<std::int64_t> count;
  Sharing sharing;
  Placement placement = Placement::kAtOffset;
};

// Whether a copy of a file as `request` asks is read a block at a time and
// each block planned as a stream's is, its chunks of zeros found in what it
// reads (plan_stream_block): a source whose filesystem may tell no holes
// (FUSE, ramfs), where the copy would keep them, at an offset (an append
// that holds the end alone answers another program's open between blocks,
// which only the copy of a file does).
bool finds_zeros_in_reads(const CopyRequest& request, const Tuning& tuning);

// The strategy of a copy from a file with a length, as `request` asks.
CopyStrategy plan_strategy(const CopyRequest& request,
                           Circumstances* circumstances, const Tuning& tuning);

// How source bytes `window` of that copy go. Where the request says that
// both are one storage, every byte is copied, and where the two ranges
// overlap, the copy reads every byte before it overwrites it. An append
// at the shared end goes in one stream through the buffers, every byte
// written, holes too: no position past the end is the tool's to skip to.
WindowPlan plan_window(const CopyRequest& request, const Window& window,
                       const CopyStrategy& strategy,
                       Circumstances* circumstances, const Tuning& tuning);

// The strategy of a copy of a stream (a source whose length is known
// only once it has been read), as `request` asks. Its bytes are held in
// memory a block at a time before they are written, so no cache, map or
// mover is the plan's to choose: a block's holes are its chunks of zeros
// (kZeroChunk; kFileZeroChunk for a file read so), and the room ahead is
// reserved for a stream with a count, which has an end to reserve it for.
CopyStrategy plan_stream_strategy(const CopyRequest& request,
                                  Circumstances* circumstances,
                                  const Tuning& tuning);

// How a block of that stream goes: its bytes `block`, in the stream's
// positions, with its chunks of zeros as holes, into the destination as
// the copy has left it so far (`request.found`). As in a window of a file:
// data is written, a hole within the length becomes zeros and one past it
// is left a hole; the length follows a run of holes past the end a room
// ahead at a time (Tuning::room_ahead), so that a file-size limit ends an
// endless stream of zeros as writes would, and the stream's end gives the
// rest.
WindowPlan plan_stream_block(const CopyRequest& request, const Window& block,
                             const CopyStrategy& strategy,
                             Circumstances* circumstances,
                             const Tuning& tuning);

// After a want of space in `step`, cut back to destination byte `kept`:
// the rest of the step, in one stream through the buffers from the cut,
// as far as the space allows, with the whole room ahead.
Step rest_after_cut(const Step& step, std::int64_t kept,
                    const CopyStrategy& strategy);

// Whether `size` bytes of a destination that zeroes as `zeroing` says are
// made zeros in place (Io::zero_in_place) rather than written; `cached`
// is how many of them the system's cache holds, where it tells.
bool zeroes_in_place(Zeroing zeroing, std::int64_t size,
                     std::optional<std::int64_t> cached);

}  // namespace byteput

#endif  // BYTEPUT_PLAN_H_
