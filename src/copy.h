// Carrying out a copy's plan: the buffers, the movers, the ranges side by
// side, and the checks before anything is written.
#ifndef BYTEPUT_COPY_H_
#define BYTEPUT_COPY_H_

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "confirmation.h"
#include "control.h"
#include "file.h"
#include "file_io.h"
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
  CopyBuffers(const CopyStrategy& strategy, const WindowPlan& plan, Io& io)
      : block_size(plan.block),
        source_alignment(strategy.source_alignment),
        destination_alignment(strategy.destination_alignment),
        reading(plan.block + strategy.source_alignment),
        writing(plan.block + strategy.destination_alignment,
                plan.huge_pages ? kHugePage : CopyBuffer::kAlignment) {
    if (plan.huge_pages && ok()) {
      io.use_huge_pages(writing.data(), writing.allocated());
    }
  }
  bool ok() const {
    return reading.data() != nullptr && writing.data() != nullptr;
  }

  std::size_t block_size;
  std::size_t source_alignment;
  std::size_t destination_alignment;
  CopyBuffer reading;
  CopyBuffer writing;
};

// Where a copy stopped short, and why.
struct CopyFault {
  enum class Kind {
    kNone,
    kSourceFailed,       // a read of the source failed with `error`
    kSourceEnded,        // the source ended before the count
    kDestinationFailed,  // a write, flush or close of the destination, or
                         // a check before them, failed with `error`
    kUnseenSharing,      // the two may share a storage that the tool
                         // cannot see through
    kStopped,            // the user asked the copy to stop
    kEndWanted,          // another program opens the destination of an
                         // append past an end held alone: the rest goes
                         // at the end it shares with that program
  };
  Kind kind = Kind::kNone;
  int error = 0;  // the system's code, for kSourceFailed and
                  // kDestinationFailed

  bool failed() const { return kind != Kind::kNone; }
};

// The fault of a read of the source that did less than asked: its end
// where the system gave no error; a stop where a stop interrupted it.
inline CopyFault source_fault(int error) {
  if (error == 0) return {CopyFault::Kind::kSourceEnded, 0};
  if (error == kErrorInterrupted) return {CopyFault::Kind::kStopped, 0};
  return {CopyFault::Kind::kSourceFailed, error};
}

// The fault of a write of the destination, or of a check before it, that
// failed with the system's `error`; a stop where a stop interrupted it.
inline CopyFault destination_fault(int error) {
  if (error == kErrorInterrupted) return {CopyFault::Kind::kStopped, 0};
  return {CopyFault::Kind::kDestinationFailed, error};
}

// The fault of a copy that the user stopped.
inline CopyFault interrupted() { return {CopyFault::Kind::kStopped, 0}; }

// The fault of a copy that gives up an end it held alone.
inline CopyFault end_wanted() { return {CopyFault::Kind::kEndWanted, 0}; }

// What a copy works with besides its files: the system, behind its
// interface, and the run's control, which asks it to stop and counts what
// arrived.
struct CopyContext {
  Io& io;
  CopyControl& control;
};

// Refuses, before anything is written, a copy of `count` bytes at `offset`
// that cannot fit: one that would pass the largest position, or reach past
// the end of a device, which cannot grow.
CopyFault check_fits(const FileFacts& destination, std::int64_t offset,
                     std::int64_t count);

// Takes the files past their caches where `strategy` says so, once before
// the copy's first byte.
void take_past_caches(const CopyContext& context, const CopyStrategy& strategy,
                      File* source, File* destination);

// Carries out `plan`, a window of a copy from `source` into `destination`
// that goes as `strategy` says, through `buffers` (made for the plan, or
// for an earlier window's: their blocks are then no larger than the
// buffers) and the buffers of its ranges; where the copy appends at a
// shared end, `landing` learns where its bytes went, and `confirmation`
// flushes the destination as its bytes arrive where the strategy asks for
// it. After a failure every byte of the
// destination is either its old byte or the one the copy would have put there,
// and the destination has no hole. An append that gives up the end it held
// alone (kEndWanted) stops likewise, each range at its next block.
CopyFault carry_out(const CopyContext& context, const CopyStrategy& strategy,
                    const WindowPlan& plan, File* source, File* destination,
                    const CopyBuffers& buffers, Landing* landing,
                    Confirmation* confirmation);

// Carries out `plan`, a block of a stream whose bytes from source
// position `start` on are held at `bytes` already (and were counted as
// they arrived), into `destination`, as carry_out does.
CopyFault carry_out_held(const CopyContext& context,
                         const CopyStrategy& strategy, const WindowPlan& plan,
                         const char* bytes, std::int64_t start,
                         const File& destination, Landing* landing,
                         Confirmation* confirmation);

// Makes destination bytes [from, to) read as zeros where it holds data,
// keeping what is allocated there allocated; where it has holes already,
// nothing is done. In place where the system can, else by writing the
// zeros of `zeros`, `size` bytes at a time.
CopyFault clear_range(const CopyContext& context, const File& destination,
                      std::int64_t from, std::int64_t to, const char* zeros,
                      std::size_t size);

}  // namespace byteput

#endif  // BYTEPUT_COPY_H_
