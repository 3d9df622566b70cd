// A stream read ahead of its writes: on a thread of its own, into a ring
// of blocks that the copy takes in order and gives back to be filled
// again, so that the producer goes on while the copy writes instead of
// waiting on a full pipe. Each block is filled whole (but the stream's
// last, or one that a failed read or a stop cut short), so that what the
// copy finds in it does not depend on how the producer cut its output.
// Without a thread, the copy's own thread fills each block as it asks
// for it.
#ifndef BYTEPUT_STREAM_READER_H_
#define BYTEPUT_STREAM_READER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "buffer.h"
#include "copy.h"
#include "fault.h"
#include "file.h"
#include "plan.h"

namespace byteput {

// `size` bytes of the stream at `bytes`, from its byte `from` on; `fault`
// where a read failed or the copy stopped right after them, `last` at the
// stream's end or the count's.
struct StreamBlock {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::int64_t from = 0;
  Fault fault;
  bool last = false;
};

class StreamReader {
 public:
  // For the copy of `source` that `context` follows, as `strategy` lays
  // it out (its blocks and whether they are read ahead), up to `wanted`
  // bytes where given. The first block is `first_short` bytes shorter than
  // the rest, so that the blocks end where the copy wants them to.
  StreamReader(const Context& context, const File& source,
               const CopyStrategy& strategy, std::optional<std::int64_t> wanted,
               std::size_t first_short);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // Gives up what is still being read, and waits for the thread.
  ~StreamReader();

  // Whether the blocks that the copy needs could be had: two where the
  // hold reaches past the first.
  bool ok() const { return ok_; }
  // Starts reading ahead, where the strategy asks for it and a thread and
  // the blocks can be had.
  void start();

  // Waits until `bytes` of the stream have been read, or it ended, a read
  // failed or the copy stopped: how many were, and the fault.
  IoResult hold(std::int64_t bytes);
  // The next block, once it is filled; given back with give_back before
  // the next is asked for.
  StreamBlock next();
  void give_back();

 private:
  struct Slot {
    CopyBuffer* buffer;
    StreamBlock block;
  };

  void take_buffers(std::size_t most, std::size_t least);
  void read_ahead();
  Slot& slot_of(std::size_t block);
  bool fill(Slot* slot, std::int64_t from);
  bool fill_next_locked(std::unique_lock<std::mutex>* lock);

  const Context& context_;
  const File& source_;
  std::size_t block_size_;
  std::size_t first_short_;
  std::optional<std::int64_t> wanted_;
  std::vector<std::unique_ptr<CopyBuffer>> buffers_;
  std::vector<Slot> slots_;
  bool ok_ = false;
  bool ahead_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  std::size_t filled_ = 0;  // blocks filled so far
  std::size_t taken_ = 0;   // ... given back by the copy
  std::int64_t read_ = 0;   // bytes read so far
  bool ended_ = false;      // the last block is filled
  bool reading_ = false;    // a block is being filled
  bool abandoned_ = false;  // the copy gives up the rest
};

}  // namespace byteput

#endif  // BYTEPUT_STREAM_READER_H_
