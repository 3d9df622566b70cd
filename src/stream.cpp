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

namespace byteput {
namespace {

// A read that failed or found the stream's end too early, or the copy
// stopped while it waited.
Fault read_fault(const Context& context, const IoResult& got) {
  if (context.control.stop_requested()) return Fault::stopped();
  return source_fault(got.fault);
}

// Reads from `source` until `size` bytes have arrived, it ends, a read
// fails or a stop is asked for; each read's bytes count as progress, so
// that the line moves with a slow producer too.
IoResult read_stream(const Context& context, const File& source, char* buffer,
                     std::size_t size) {
  IoResult result;
  while (static_cast<std::size_t>(result.done) < size) {
    if (context.control.stop_requested()) {
      result.fault = Fault::stopped();
      break;
    }
    IoResult got =
        context.io.read_next(source, buffer + result.done,
                             size - static_cast<std::size_t>(result.done));
    result.fault = got.fault;
    if (got.fault.failed() || got.done == 0) break;
    result.done += got.done;
    context.control.add(got.done);
  }
  return result;
}

// The runs of data among a stream's `size` bytes at `bytes`, which go
// from stream position `from` on to destination position `at` on: every
// chunk of zeros whole and at a destination multiple of kZeroChunk is a
// hole.
std::vector<Extent> data_in_block(const char* bytes, std::int64_t from,
                                  std::int64_t at, std::size_t size) {
  auto chunk = static_cast<std::int64_t>(kZeroChunk);
  std::vector<Extent> data;
  std::int64_t end = at + static_cast<std::int64_t>(size);
  for (std::int64_t next = at; next < end;) {
    // Counted from `next` up, so that no sum passes the largest position.
    std::int64_t to_chunk_end = chunk - next % chunk;
    std::int64_t chunk_end =
        end - next <= to_chunk_end ? end : next + to_chunk_end;
    bool zeros = next % chunk == 0 && chunk_end - next == chunk &&
                 all_zeros(bytes + (next - at), kZeroChunk);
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
                      strategy.confirm_every, !shares_end()),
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
  }

  // Writes the `size` bytes at `bytes`, the stream's from position `from`
  // on, to their place in the destination.
  Fault write(std::int64_t from, const char* bytes, std::size_t size) {
    if (size == 0) return {};
    std::int64_t at = offset_ + from;
    Window block{from, from + static_cast<std::int64_t>(size), {}};
    if (strategy_.maps_holes) {
      block.data = data_in_block(bytes, from, at, size);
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
    return {};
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
};

// Where a block that starts at destination byte `at` and fills the buffer
// up to byte `end` is written up to: the last chunk boundary within it,
// so that chunks lie at destination multiples however the producer cut
// its output, or all of it at the stream's end or where no boundary lies
// within.
std::int64_t written_up_to(std::int64_t at, std::int64_t end, bool last) {
  if (last) return end;
  std::int64_t boundary = end - end % static_cast<std::int64_t>(kZeroChunk);
  return boundary > at ? boundary : end;
}

// A stream that ended early (a failed read, a stop, its end before the
// count) leaves what was copied in place, the holes after the last write
// too: the destination gets the length they give it, and `fault` stands.
Fault ended_early(StreamWriter* writer, const Fault& fault) {
  static_cast<void>(writer->finish());
  return fault;
}

// Copies what `source` delivers to `to` on through `buffer` until it ends
// or `wanted` bytes have been copied; without `wanted` it takes all it
// delivers, and a stream that ends before `wanted` is a fault at its end,
// after what arrived has been written. The buffer holds `held` bytes of
// the stream already. Each block is filled from the stream before it is
// looked at and written, so that the holes found and the writes made do
// not depend on how the producer cut its output.
Fault copy_stream(const Context& context, const File& source,
                  StreamWriter* writer, std::int64_t to,
                  std::optional<std::int64_t> wanted, const CopyBuffer& buffer,
                  std::size_t held, std::int64_t* copied) {
  std::size_t filled = held;
  for (bool ended = false; !ended;) {
    std::size_t unfilled = buffer.size() - filled;
    if (wanted) {
      unfilled = static_cast<std::size_t>(std::min<std::int64_t>(
          *wanted - *copied - static_cast<std::int64_t>(filled),
          static_cast<std::int64_t>(unfilled)));
    }
    IoResult got =
        read_stream(context, source, buffer.data() + filled, unfilled);
    filled += static_cast<std::size_t>(got.done);
    // After a failed read or a stop, what arrived is still written.
    ended = static_cast<std::size_t>(got.done) < unfilled ||
            (wanted && *copied + static_cast<std::int64_t>(filled) == *wanted);
    std::int64_t at = to + *copied;
    if (static_cast<std::int64_t>(filled) > INT64_MAX - at) {
      return destination_fault(kErrorFileTooLarge);
    }
    std::int64_t end = at + static_cast<std::int64_t>(filled);
    std::int64_t up_to = written_up_to(at, end, ended);
    auto size = static_cast<std::size_t>(up_to - at);
    Fault fault = writer->write(*copied, buffer.data(), size);
    if (fault.failed()) return fault;
    *copied += up_to - at;
    filled -= size;
    std::memmove(buffer.data(), buffer.data() + size, filled);
    if (got.fault.failed()) {
      return ended_early(writer, read_fault(context, got));
    }
  }
  if (wanted && *copied < *wanted) {
    return ended_early(writer, read_fault(context, {}));
  }
  return writer->finish();
}

// A stream with a count: what the hold takes is read before anything is
// written, so that a stream ending within it leaves the destination
// untouched; the rest follows as it arrives. The buffer is the hold and
// one byte more, when the count is larger: a stream of exactly the hold
// ends within it.
CopyOutcome copy_counted(const Context& context, const File& source,
                         StreamWriter* writer, std::int64_t offset,
                         std::int64_t count, const CopyBuffer& buffer) {
  CopyOutcome result;
  IoResult held = read_stream(context, source, buffer.data(), buffer.size());
  if (held.fault.failed()) {
    result.fault = read_fault(context, held);
    return result;
  }
  if (held.done < static_cast<std::int64_t>(buffer.size())) {
    result.fault = {Fault::Kind::kShortOfCount, 0};
    return result;
  }
  result.fault = copy_stream(context, source, writer, offset, count, buffer,
                             buffer.size(), &result.copied);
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
  CopyBuffer buffer(context.io, strategy.stream_buffer);
  CopyOutcome result;
  result.buffer_size = static_cast<std::int64_t>(strategy.stream_buffer);
  if (buffer.data() == nullptr) {
    result.fault = {Fault::Kind::kNoBuffer, 0};
    return result;
  }
  if (strategy.cached_before_flush > 0) {
    context.control.flushes_at_end(strategy.cached_before_flush);
  }
  context.io.widen_pipe(source, kPipeSize);
  StreamWriter writer(context, destination, request, strategy, circumstances,
                      tuning);
  if (request.count) {
    CopyOutcome counted = copy_counted(context, source, &writer, request.offset,
                                       *request.count, buffer);
    counted.buffer_size = result.buffer_size;
    return counted;
  }
  result.fault = copy_stream(context, source, &writer, request.offset,
                             std::nullopt, buffer, 0, &result.copied);
  writer.settle(&result);
  return result;
}

}  // namespace byteput
