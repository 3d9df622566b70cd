#include "stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "buffer.h"
#include "confirmation.h"
#include "file_io.h"
#include "plan.h"
#include "stream_reader.h"

namespace byteput {
namespace {

// A read that failed or found the stream's end too early, or the copy
// stopped while it waited.
Fault read_fault(const Context& context, const IoResult& got) {
  if (context.control.stop_requested()) return Fault::stopped();
  return source_fault(got.fault);
}

// The runs of data among a stream's `size` bytes at `bytes`, which go
// from stream position `from` on to destination position `at` on: every
// chunk of zeros whole and at a destination multiple of `chunk_size` is
// a hole.
std::vector<Extent> data_in_block(const char* bytes, std::int64_t from,
                                  std::int64_t at, std::size_t size,
                                  std::size_t chunk_size) {
  auto chunk = static_cast<std::int64_t>(chunk_size);
  std::vector<Extent> data;
  std::int64_t end = at + static_cast<std::int64_t>(size);
  for (std::int64_t next = at; next < end;) {
    // Counted from `next` up, so that no sum passes the largest position.
    std::int64_t to_chunk_end = chunk - next % chunk;
    std::int64_t chunk_end =
        end - next <= to_chunk_end ? end : next + to_chunk_end;
    bool zeros = next % chunk == 0 && chunk_end - next == chunk &&
                 all_zeros(bytes + (next - at), chunk_size);
    if (!zeros) {
      std::int64_t start = from + (next - at);
      if (!data.empty() && data.back().end == start) {
        data.back().end += chunk_end - next;
      } else {
        data.push_back({start, start + (chunk_end - next)});
      }
    }
    next = chunk_end;
  }
  return data;
}

// Writes what a stream delivers at its place in the destination, each
// block as the planner lays it out (plan_stream_block): its chunks of
// zeros are holes, below the destination's end made zeros in place and
// past it left holes. An append shares the file's end with other
// programs: it writes every byte at the end, and learns where they went.
class StreamWriter {
 public:
  StreamWriter(const Context& context, const File& destination,
               const CopyRequest& request, const CopyStrategy& strategy,
               Circumstances* circumstances, const Tuning& tuning)
      : context_(context),
        destination_(destination),
        request_(request),
        offset_(request.offset),
        strategy_(strategy),
        circumstances_(circumstances),
        tuning_(tuning),
        file_end_(request.found.length),
        length_(file_end_),
        confirmation_(context.io, destination, offset_, file_end_,
                      strategy.confirm, !shares_end()),
        arrived_(file_end_),
        held_end_(context.io, destination, arrived_, context.control, 0,
                  false) {}

  bool shares_end() const {
    return strategy_.placement == Placement::kAtSharedEnd;
  }

  // After the last write, or a failure or a stop: a filesystem that stores
  // writes late has them all, or keeps what a flush confirmed before one
  // failed; `outcome` learns that, where the copy's bytes went and how it
  // ended.
  void settle(CopyOutcome* outcome) {
    Fault settled = confirmation_.settle();
    if (!outcome->fault.failed()) outcome->fault = settled.of_destination();
    outcome->take(landing_, arrived_, confirmation_);
    if (written_back_failed_) outcome->confirmed = written_back_failed_;
  }

  // Writes the `size` bytes at `bytes`, the stream's from position `from`
  // on, to their place in the destination.
  Fault write(std::int64_t from, const char* bytes, std::size_t size) {
    if (size == 0) return {};
    std::int64_t at = offset_ + from;
    Window block{from, from + static_cast<std::int64_t>(size), {}};
    if (strategy_.maps_holes) {
      block.data = data_in_block(bytes, from, at, size, strategy_.zero_chunk);
    } else {
      block.data = {{block.start, block.end}};
    }
    CopyRequest now = request_;
    now.found.length = file_end_;
    WindowPlan plan =
        plan_stream_block(now, block, strategy_, circumstances_, tuning_);
    Fault fault =
        carry_out_held(context_, strategy_, plan, bytes, from, destination_,
                       {&landing_, &confirmation_, &arrived_, &held_end_});
    if (fault.failed()) return fault;
    length_ = std::max(length_, offset_ + block.end);
    file_end_ = std::max({file_end_, plan.growth_end.value_or(0),
                          plan.length_at_end.value_or(0)});
    if (!strategy_.writes_back) return {};
    return write_back(at, at + block.end - block.start).of_destination();
  }

  // After the stream's last byte, or a stop or a failed read: a stream that
  // ended in a hole past the destination's end gets its length; at a
  // shared end, only writes move it.
  Fault finish() {
    if (length_ <= file_end_ || shares_end()) return {};
    Fault fault = context_.io.extend_to(destination_, length_);
    if (fault.failed()) return fault.of_destination();
    file_end_ = length_;
    arrived_.lengthened_to(length_);
    return {};
  }

 private:
  // Has the device's bytes [from, to) written back, and waits for the
  // block before them, which has had the time this block took; a fault
  // where the device failed a write since the last wait, which leaves the
  // bytes from the block before that one on unconfirmed.
  Fault write_back(std::int64_t from, std::int64_t to) {
    Fault fault = context_.io.write_back(destination_, from, to, false);
    if (!fault.failed() && written_back_.end > written_back_.start) {
      fault = context_.io.write_back(destination_, written_back_.start,
                                     written_back_.end, true);
    }
    if (fault.failed()) {
      written_back_failed_ = Confirmed{confirmed_up_to_, to};
      return fault;
    }
    if (written_back_.end > written_back_.start) {
      confirmed_up_to_ = written_back_.end;
    }
    written_back_ = {from, to};
    return {};
  }

  const Context& context_;
  const File& destination_;
  const CopyRequest& request_;
  std::int64_t offset_;
  const CopyStrategy& strategy_;
  Circumstances* circumstances_;
  const Tuning& tuning_;
  Landing landing_;
  std::int64_t file_end_;  // the destination's length as the copy left it
  std::int64_t length_;    // ... and as it will be, holes included
  Confirmation confirmation_;
  Arrived arrived_;
  // A stream's append shares the end from its start.
  HeldEnd held_end_;
  Extent written_back_{0, 0};  // the block last written back
  // The device holds the copy's bytes up to here: their write back went
  // well.
  std::int64_t confirmed_up_to_ = offset_;
  std::optional<Confirmed> written_back_failed_;  // where that failed
};

// How much shorter than the rest the first block of a stream copied to
// destination byte `to` on is, so that every block but the last ends at a
// destination multiple of `chunk`, where its chunks lie whole however the
// producer cut its output. Blocks of another size end where they do.
std::size_t first_short(std::int64_t to, std::size_t block, std::size_t chunk) {
  if (block % chunk != 0) return 0;
  return static_cast<std::size_t>(to % static_cast<std::int64_t>(chunk));
}

// A stream that ended early (a failed read, a stop, its end before the
// count) leaves what was copied in place, the holes after the last write
// too: the destination gets the length they give it, and `fault` stands.
Fault ended_early(StreamWriter* writer, const Fault& fault) {
  static_cast<void>(writer->finish());
  return fault;
}

// Copies the blocks that `reader` delivers to `to` on until the stream
// ends or `wanted` bytes have been copied; without `wanted` it takes all
// it delivers, and a stream that ends before `wanted` is a fault at its
// end, after what arrived has been written. After a failed read, what
// arrived is still written; a stop ends the copy before its next block,
// however far the reader is ahead.
Fault copy_stream(const Context& context, StreamReader* reader,
                  StreamWriter* writer, std::int64_t to,
                  std::optional<std::int64_t> wanted, std::int64_t* copied) {
  for (StreamBlock block; !block.last;) {
    block = reader->next();
    if (context.control.stop_requested()) {
      return ended_early(writer, Fault::stopped());
    }
    if (static_cast<std::int64_t>(block.size) > INT64_MAX - (to + *copied)) {
      return destination_fault(kErrorFileTooLarge);
    }
    Fault fault = writer->write(*copied, block.bytes, block.size);
    if (fault.failed()) return fault;
    *copied += static_cast<std::int64_t>(block.size);
    reader->give_back();
    if (block.fault.failed()) {
      return ended_early(writer, read_fault(context, {0, block.fault}));
    }
  }
  if (wanted && *copied < *wanted) {
    return ended_early(writer, read_fault(context, {}));
  }
  return writer->finish();
}

// A stream with a count: its hold (strategy.stream_hold) is read before
// anything is written, so that a stream ending within it leaves the
// destination untouched; the rest follows as it arrives.
CopyOutcome copy_counted(const Context& context, StreamReader* reader,
                         StreamWriter* writer, std::int64_t offset,
                         std::int64_t count, std::int64_t hold) {
  CopyOutcome result;
  IoResult held = reader->hold(hold);
  if (held.fault.failed()) {
    result.fault = read_fault(context, held);
    return result;
  }
  if (held.done < hold) {
    result.fault = {Fault::Kind::kShortOfCount, 0};
    return result;
  }
  result.fault =
      copy_stream(context, reader, writer, offset, count, &result.copied);
  writer->settle(&result);
  return result;
}

}  // namespace

CopyOutcome copy_from_stream(const Context& context, const File& source,
                             const File& destination,
                             const CopyRequest& request,
                             Circumstances* circumstances,
                             const Tuning& tuning) {
  CopyStrategy strategy = plan_stream_strategy(request, circumstances, tuning);
  CopyOutcome result;
  result.buffer_size = static_cast<std::int64_t>(strategy.stream_buffer);
  // A count that one block holds is read whole into it.
  const bool one_block =
      request.count &&
      *request.count <= static_cast<std::int64_t>(strategy.stream_buffer);
  StreamReader reader(context, source, strategy, request.count,
                      one_block
                          ? 0
                          : first_short(request.offset, strategy.stream_buffer,
                                        strategy.zero_chunk));
  if (!reader.ok()) {
    result.fault = {Fault::Kind::kNoBuffer, 0};
    return result;
  }
  context.io.widen_pipe(source, kPipeSize);
  reader.start();
  if (strategy.cached_before_flush > 0) {
    context.control.flushes_at_end(strategy.cached_before_flush);
  }
  StreamWriter writer(context, destination, request, strategy, circumstances,
                      tuning);
  if (request.count) {
    CopyOutcome counted =
        copy_counted(context, &reader, &writer, request.offset, *request.count,
                     strategy.stream_hold);
    counted.buffer_size = result.buffer_size;
    return counted;
  }
  result.fault = copy_stream(context, &reader, &writer, request.offset,
                             std::nullopt, &result.copied);
  writer.settle(&result);
  return result;
}

}  // namespace byteput
