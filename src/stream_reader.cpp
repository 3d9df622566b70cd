#include "stream_reader.h"

#include <algorithm>
#include <utility>

#include "file_io.h"

namespace byteput {

StreamReader::StreamReader(const Context& context, const File& source,
                           const CopyStrategy& strategy,
                           std::optional<std::int64_t> wanted,
                           std::size_t first_short)
    : context_(context),
      source_(source),
      block_size_(strategy.stream_buffer),
      first_short_(first_short),
      wanted_(wanted) {
  const auto first_size = static_cast<std::int64_t>(block_size_ - first_short);
  take_buffers(std::max<std::size_t>(strategy.stream_blocks, 1),
               strategy.stream_hold > first_size ? 2 : 1);
  ahead_ = strategy.reads_stream_ahead;
}

StreamReader::~StreamReader() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    // A read that waits for a producer that writes no more ends now.
    if (reading_) context_.control.abandon_reads();
  }
  changed_.notify_all();
  thread_.join();
}

// As many blocks as memory gives, up to `most`; the copy goes on with
// fewer, down to `least`.
void StreamReader::take_buffers(std::size_t most, std::size_t least) {
  for (std::size_t i = 0; i < most; ++i) {
    auto buffer = std::make_unique<CopyBuffer>(context_.io, block_size_);
    if (buffer->data() == nullptr) break;
    buffers_.push_back(std::move(buffer));
    slots_.push_back({buffers_.back().get(), {}});
  }
  ok_ = slots_.size() >= least;
}

// Where no thread can be had, the copy's own thread reads.
void StreamReader::start() {
  if (!ok_ || !ahead_ || slots_.size() < 2) return;
  static_cast<void>(
      context_.io.start_thread(&thread_, [this] { read_ahead(); }));
}

// The thread's work: fills each block that the copy has given back, in
// order, until the stream's last or the copy gives up the rest.
void StreamReader::read_ahead() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] {
      return abandoned_ || filled_ - taken_ < slots_.size();
    });
    if (abandoned_ || !fill_next_locked(&lock)) return;
  }
}

// The slot that holds block number `block`: the blocks go round the slots.
StreamReader::Slot& StreamReader::slot_of(std::size_t block) {
  return slots_[block % slots_.size()];
}

// Fills the next free block, with `lock` held except while it reads;
// false once the stream's last block is filled.
bool StreamReader::fill_next_locked(std::unique_lock<std::mutex>* lock) {
  Slot* slot = &slot_of(filled_);
  const std::int64_t from = read_;
  reading_ = true;
  lock->unlock();
  bool more = fill(slot, from);
  lock->lock();
  reading_ = false;
  ++filled_;
  ended_ = !more;
  changed_.notify_all();
  return more;
}

// Reads into `slot` the block that begins at stream byte `from`, until it
// is full, the stream or the count ends, a read fails or a stop is asked
// for; each read's bytes count as progress, so that the line moves with a
// slow producer too, and as bytes the hold has. False where the block is
// the stream's last.
bool StreamReader::fill(Slot* slot, std::int64_t from) {
  std::size_t size = from == 0 ? block_size_ - first_short_ : block_size_;
  if (wanted_) {
    size = static_cast<std::size_t>(std::min<std::int64_t>(
        *wanted_ - from, static_cast<std::int64_t>(size)));
  }
  StreamBlock& block = slot->block;
  block = {slot->buffer->data(), 0, from, {}, false};
  while (block.size < size) {
    if (context_.control.stop_requested()) {
      block.fault = Fault::stopped();
      break;
    }
    IoResult got = context_.io.read_next(source_, block.bytes + block.size,
                                         size - block.size);
    block.fault = got.fault;
    if (got.fault.failed() || got.done == 0) break;
    block.size += static_cast<std::size_t>(got.done);
    context_.control.add(got.done);
    std::lock_guard<std::mutex> lock(mutex_);
    read_ = from + static_cast<std::int64_t>(block.size);
    changed_.notify_all();
  }
  block.last =
      block.size < size ||
      (wanted_ && from + static_cast<std::int64_t>(block.size) == *wanted_);
  return !block.last;
}

IoResult StreamReader::hold(std::int64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (read_ < bytes && !ended_) {
    if (thread_.joinable()) {
      changed_.wait(lock);
    } else if (filled_ - taken_ < slots_.size()) {
      fill_next_locked(&lock);
    } else {
      break;
    }
  }
  IoResult held{read_, {}};
  if (ended_) held.fault = slot_of(filled_ - 1).block.fault;
  return held;
}

StreamBlock StreamReader::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (filled_ <= taken_ && !ended_) {
    if (thread_.joinable()) {
      changed_.wait(lock);
    } else {
      fill_next_locked(&lock);
    }
  }
  if (filled_ <= taken_) return {nullptr, 0, read_, {}, true};
  return slot_of(taken_).block;
}

void StreamReader::give_back() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++taken_;
  }
  changed_.notify_all();
}

}  // namespace byteput
