// Every number that shapes how a copy goes, with the reason for its value.
// The figures come from bench/run.sh on the development machine
// (docs/benchmarks.md). A run of the tool uses the defaults; the tests pass
// other values to see each way of copying on small files.
#ifndef BYTEPUT_TUNING_H_
#define BYTEPUT_TUNING_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace byteput {

// The ways to move a run of bytes, in the order in which each hands what it
// could not move to the next; the buffers come last and can move anything.
enum class Mover {
  kCopyFileRange,  // the kernel, letting the filesystem share or offload
  kSplice,         // the kernel, page by page through a pipe
  kBuffers,        // read into the tool's buffers, written from them
};

struct Tuning {
  // The block that the buffers move at a time: large enough to keep the
  // system calls few, small enough to stay in the processor's caches.
  std::size_t copy_block = std::size_t{128} << 10;

  // How much of a counted stream is read before anything is written, so
  // that a stream that ends within it leaves the destination untouched.
  // 4 MiB covers boot sectors, firmware patches and most images' headers
  // in a few MiB of memory; it is also the buffer a stream passes through.
  std::size_t stream_hold = std::size_t{4} << 20;

  // A stream is read on a thread of its own into this many blocks of the
  // hold's size, ahead of the writes: while the copy writes one block the
  // producer fills the next instead of waiting on a full pipe. 1 GiB from
  // cat over 1 GiB on ext4 took 0.88 of the time of one thread that reads,
  // then writes (21 rounds in alternation); four blocks 0.92 and eight
  // 0.90, no faster for twice and four times the memory. gzip -dc of a
  // 512 MiB ext4 image into a loop device: 1.14 of gzip -dc >/dev/null
  // alone, against 1.17.
  std::size_t stream_blocks = 2;

  // Copies of at least this many bytes go in ranges side by side: one
  // stream is at its floor (most of its time is the processor copying into
  // the page cache), and below this the threads cost more than they gain.
  std::int64_t parallel_least = std::int64_t{32} << 20;

  // No more ranges than this (and no more than the processors): eight
  // threads were no faster than four on a 1 GiB overwrite. A filesystem
  // through FUSE gets one stream (it stores writes late, plan.cpp): its
  // one daemon takes writers at once no faster, four writers at once
  // taking 1.03 of one writer's time on ntfs-3g and 1.13 on sshfs (a
  // 320 MiB overwrite, 8 pairs each).
  unsigned most_ranges = 4;

  // No more ranges than this past a file's end. Each write there waits
  // for the one before (the filesystem adds a file's new pages one write
  // at a time), so one range reading while another writes is all there is
  // to gain: a 1 GiB append on ext4 took 0.53 of dd's time in two ranges
  // for 0.48 s of processor time, 0.55 in four for 0.96 s, 0.70 in one
  // stream.
  unsigned most_growing_ranges = 2;

  // No more ranges than this for a run longer than the dirty pages the
  // system lets build up before it writes them back behind the writers
  // (Circumstances::dirty_limit): past it every range waits on the
  // writeback, and more of them only spin. A 4 GiB overwrite on ext4 took
  // 0.64 of dd's time in four ranges for 2.1 times its processor time, and
  // 0.69 in two for 1.3 times.
  unsigned most_ranges_past_dirty_limit = 2;

  // The block of a copy that goes in ranges side by side, each range
  // through buffers of its own: a 1 GiB overwrite at offset 4096 on ext4
  // took 0.61 of dd's time with 1 MiB blocks, 0.65 with 512 KiB, 0.68 with
  // 128 KiB and 0.73 through splice; 2 MiB gained nothing more, and at
  // unaligned offsets the block made no difference. Four ranges of two
  // such buffers stay within 9 MiB.
  std::size_t range_block = std::size_t{1} << 20;

  // A same-file copy moved up by less than this goes backwards through the
  // buffers: the kernel is not worth asking for pieces that short.
  std::int64_t shortest_kernel_range = std::int64_t{1} << 20;

  // A hole of the source shorter than this is copied as data: skipping it
  // saves less than the system calls it costs.
  std::int64_t shortest_hole = std::int64_t{64} << 10;

  // A data map is taken this many runs of data at a time, and a copy
  // planned and carried out a window of them at a time: a window's runs
  // and its plan take about 160 B a run, 640 KiB here, where a fragmented
  // disk image of 1,280,000 runs taken whole took 207 MiB.
  std::size_t runs_at_once = 4096;

  // Room for a growing file is reserved this far ahead of its writes at
  // most (fallocate with FALLOC_FL_KEEP_SIZE): the whole room at once took
  // a third off a 1 GiB append on ext4, and reservations of this size cost
  // no more (one fallocate each), while a tool killed mid-copy leaves no
  // more than this allocated past the end. A stream's runs of zeros past
  // the end grow the length as far at a time.
  std::int64_t room_ahead = std::int64_t{64} << 20;

  // Where a filesystem may keep no holes (FileFacts::hides_holes: exFAT
  // through FUSE allocates and zeroes all that a longer length covers),
  // the length moves through a hole past the end this far at a time, so
  // that a want of space leaves the copy's prefix within this much of the
  // room, where a whole hole at once left it at the hole's start.
  std::int64_t length_step = std::int64_t{4} << 20;

  // A copy into a filesystem that stores its writes late (FileFacts::
  // stores_late) flushes it as it goes, so that after a failure found late
  // it keeps what the last flush confirmed: first once this many more
  // bytes have been written, then each time the file has taken what it
  // takes in `confirm_within_ms` (at the rate of the writes and flush
  // before), within `confirm_most`. A failure found late loses no more
  // than that. A 320 MiB overwrite at 4096 on exFAT took 1.20 of dd
  // conv=fsync's time flushed every 16 MiB, 0.97 so (9 rounds in
  // alternation): 4 flushes in place of 21.
  std::int64_t confirm_every = std::int64_t{16} << 20;
  std::int64_t confirm_most = std::int64_t{256} << 20;
  std::int64_t confirm_within_ms = 1000;

  // An append that holds the end alone finishes its last bytes, up to this
  // many, before it gives the end to another program that wants it, and
  // an append at an end it shares writes a copy of up to this many in one
  // write: a part of a few MiB (a gzip member, an image, a signed blob)
  // then lands whole, where another writer's line inside it would break
  // it for its reader. The opener waits the while it takes, milliseconds
  // (docs/decisions.md, "Appends beside other programs"); it is the
  // stream's hold, so that memory stays as it is.
  std::int64_t whole_part = std::int64_t{4} << 20;

  // The first mover of every run when set; unset, the files' facts choose.
  std::optional<Mover> mover;
};

// The kernel moves bytes between its pages and a buffer at a fraction of
// its speed when the two addresses lie at different places within a cache
// line of this size (the processor's string move does).
constexpr std::size_t kCacheLine = 64;

// Blocks and ranges end at multiples of this in the destination, so that
// only the copy's two ends touch a page, or a sector, in part.
constexpr std::int64_t kPage = 4096;

// A pipe of this size lets a splice or a read take a good run of pages per
// call; Linux gives every user pipes this large by default.
constexpr std::size_t kPipeSize = std::size_t{1} << 20;

// One copy_file_range call asks for at most this much, so that the tool
// can look up between calls (a stop, a progress line).
constexpr std::int64_t kLongestKernelCall = std::int64_t{64} << 20;

// An append holds the destination's end alone only where the system
// waits at least this long, in seconds, before it gives the end to another
// program that wants it: the most the tool does between two looks at its
// hold is a block's write or a kernel copy of a MiB, which take
// milliseconds. Linux waits 45 s unless told otherwise; at 0 a lease would
// hold nothing at all.
constexpr std::int64_t kShortestLeaseBreakTime = 1;

// A stream's blocks are looked at in chunks of this size, at destination
// multiples of it: a chunk of zeros is a hole, not a write. A file whose
// filesystem tells no holes (sshfs, bindfs, ntfs-3g), read as a stream is,
// is looked at a page at a time, as cp looks at it: a new file from 4 KiB
// of data every 68 KiB (272 MiB, through bindfs) kept 256 MiB in 64 KiB
// chunks, 16 MiB in pages.
constexpr std::size_t kZeroChunk = std::size_t{64} << 10;
constexpr std::size_t kFileZeroChunk = 4096;

// An unwritten extent (fallocate's) is asked of the cache this much at a
// time, and a piece the cache holds pages of is read whole to tell its
// zeros from data: a 1 GiB source of ten 10 MiB runs, cached, gave a new
// file its 100 MiB of data (as cp) in 0.15 s, where cp took 0.08 s and the
// source's whole 1 GiB was copied before.
constexpr std::int64_t kUnstoredPiece = std::int64_t{1} << 20;

// A wait for a stream's bytes looks at the stop this often: a stop
// signal interrupts the wait at once, but one that lands just before the
// wait begins, or on another thread, is seen only when it looks up.
constexpr int kStopLookMs = 100;

// Buffers written past a device's cache lie in huge pages of this size,
// where the system has them: the loop driver's worker copies page by page,
// and 256 MiB into a loop device over tmpfs (4096-byte sectors, at 4096)
// took 0.28 of dd conv=fsync's time instead of 0.37, at offset 100 with
// 512-byte sectors 0.30 instead of 0.37 (11 pairs each). Only the buffer
// that blocks are written from takes them: peak memory 9 MiB aligned and
// 13 MiB at odd offsets in four ranges, where both took 17 MiB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// On a filesystem that drops or writes back the cached pages of a range
// it zeroes in place (ext4), a range is zeroed in place where the cache
// holds at most this part of it, and written where it holds more. An
// allocated 1 GiB file given a source with 920 MiB of holes, 7 pairs on
// ext4 mounted with discard: out of the cache, 178 ms in place against
// 259 ms writing; in the cache and clean, 204 ms against 145 ms; dirty,
// 177 ms against 127 ms.
constexpr double kMostCachedToZeroInPlace = 0.5;

// Room of no more than this is not reserved: a file grown by short runs
// of data gets its blocks from the filesystem's delayed allocation at
// least as well, and a reservation per run cost more than the run's
// write. A new file written from a source with 4 KiB of data every 68 KiB
// spent half its time in fallocate (160,000 runs: 1.56 s without the
// reservations, against 2.45 s); runs of 64 KiB took 0.21 s without and
// 0.25 s with, runs of 256 KiB 0.18 s without and 0.13 s with.
constexpr std::int64_t kLeastRoom = std::int64_t{128} << 10;

}  // namespace byteput

#endif  // BYTEPUT_TUNING_H_
