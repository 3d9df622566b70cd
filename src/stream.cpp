#include "stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "buffer.h"
#include "confirmation.h"
#include "file_io.h"
#include "plan.h"
#include "room.h"

namespace byteput {
namespace {

// A read that failed or found the stream's end too early, or the copy
// stopped while it waited.
CopyFault read_fault(const CopyContext& context, const IoResult& got) {
  if (context.control.stop_requested()) return interrupted();
  return source_fault(got.error);
}

// Reads from `source` until `size` bytes have arrived, it ends, a read
// fails or a stop is asked for; each read's bytes count as progress, so
// that the line moves with a slow producer too.
IoResult read_stream(const CopyContext& context, const File& source,
                     char* buffer, std::size_t size) {
  IoResult result;
  while (static_cast<std::size_t>(result.done) < size) {
    if (context.control.stop_requested()) {
      result.error = kErrorInterrupted;
      break;
    }
    IoResult got =
        context.io.read_next(source, buffer + result.done,
                             size - static_cast<std::size_t>(result.done));
    result.error = got.error;
    if (got.error != 0 || got.done == 0) break;
    result.done += got.done;
    context.control.add(got.done);
  }
  return result;
}

// Writes what a stream delivers at its place in the destination. A window
// of zeros, whole and aligned, is a hole instead of a write: past the
// destination's end nothing is written, and the length follows the room ahead
// at a time, so that a file-size limit ends an endless stream of zeros as
// writes would; below its end, the destination's data there becomes zeros
// in place. An append shares the file's end with other programs: it
// writes every byte at the end, and learns where they went.
class StreamWriter {
 public:
  // Where `reserving` is not 0, room is reserved that far ahead for each
  // write that grows the destination: a stream with a count has an end to
  // reserve room for.
  StreamWriter(const CopyContext& context, const File& destination,
               const FileFacts& found, std::int64_t offset, Placement placement,
               std::int64_t reserving, const Tuning& tuning)
      : context_(context),
        destination_(destination),
        placement_(placement),
        reserving_(reserving),
        holes_(found.kind != FileKind::kStream),
        old_end_(found.length),
        file_end_(found.length),
        length_(file_end_),
        room_ahead_(tuning.room_ahead),
        confirmation_(context.io, destination, offset, found.length,
                      confirm_every(found, tuning),
                      placement != Placement::kAtSharedEnd) {}

  // Where an append's bytes went once it shared the end.
  const Landing& landing() const { return landing_; }
  bool shares_end() const { return placement_ == Placement::kAtSharedEnd; }

  // After the last write, or a failure or a stop: a filesystem that stores
  // writes late has them all, or keeps what a flush confirmed (how far:
  // none where every write is stored as it is made).
  int settle() { return confirmation_.settle(); }
  std::optional<std::int64_t> confirmed() const {
    if (!confirmation_.needed()) return std::nullopt;
    return confirmation_.confirmed();
  }

  // Writes the `size` bytes at `bytes` to destination byte `at` on.
  CopyFault write(std::int64_t at, const char* bytes, std::size_t size) {
    auto window = static_cast<std::int64_t>(kZeroWindow);
    std::int64_t end = at + static_cast<std::int64_t>(size);
    std::int64_t span_start = at;
    bool zeros = false;
    for (std::int64_t next = at; next < end;) {
      // Counted from `next` up, so that no sum passes the largest position.
      std::int64_t to_window_end = window - next % window;
      std::int64_t window_end =
          end - next <= to_window_end ? end : next + to_window_end;
      bool whole = holes_ && !shares_end() && next % window == 0 &&
                   window_end - next == window;
      bool zero = whole && all_zeros(bytes + (next - at), kZeroWindow);
      if (zero != zeros && next > span_start) {
        CopyFault fault = put(span_start, bytes + (span_start - at),
                              next - span_start, zeros);
        if (fault.failed()) return fault;
        span_start = next;
      }
      zeros = zero;
      next = window_end;
    }
    return put(span_start, bytes + (span_start - at), end - span_start, zeros);
  }

  // After the stream's last byte: a stream that ended in a hole past the
  // destination's end gets its length.
  CopyFault finish() { return grow_to(length_); }

 private:
  CopyFault put(std::int64_t at, const char* bytes, std::int64_t size,
                bool zeros) {
    if (size == 0) return {};
    std::int64_t end = at + size;
    length_ = std::max(length_, end);
    if (!zeros) {
      // Only as far as this write: a window of zeros after it is a hole.
      if (!shares_end()) {
        GrowthRoom(context_.io, destination_, old_end_, end, reserving_)
            .make_room_for(at, end);
      }
      auto length = static_cast<std::size_t>(size);
      IoResult written =
          shares_end()
              ? append_all(context_.io, destination_, bytes, length, &landing_)
              : write_at(context_.io, destination_, at, bytes, length);
      file_end_ = std::max(file_end_, at + written.done);
      if (written.done < size) {
        return destination_fault(written.error);
      }
      int error = confirmation_.written_up_to(end);
      return error != 0 ? destination_fault(error) : CopyFault{};
    }
    std::int64_t inside = std::min(end, std::max(at, file_end_));
    CopyFault fault =
        clear_range(context_, destination_, at, inside, bytes, kZeroWindow);
    if (fault.failed() || length_ - file_end_ < room_ahead_) return fault;
    return grow_to(length_);
  }

  CopyFault grow_to(std::int64_t length) {
    // At a shared end, only writes move it.
    if (length <= file_end_ || shares_end()) return {};
    int error = context_.io.extend_to(destination_, length);
    if (error != 0) return destination_fault(error);
    file_end_ = length;
    return {};
  }

  const CopyContext& context_;
  const File& destination_;
  Placement placement_;
  Landing landing_;
  std::int64_t reserving_;
  bool holes_;             // a file or a device, where zeros may be a hole
  std::int64_t old_end_;   // the destination's length before the copy
  std::int64_t file_end_;  // ... and as the copy left it
  std::int64_t length_;    // ... and as it will be, holes included
  std::int64_t room_ahead_;
  Confirmation confirmation_;
};

// Where a block that starts at destination byte `at` and fills the buffer
// up to byte `end` is written up to: the last window boundary within it,
// so that windows lie at destination multiples however the producer cut
// its output, or all of it at the stream's end or where no boundary lies
// within.
std::int64_t written_up_to(std::int64_t at, std::int64_t end, bool last) {
  if (last) return end;
  std::int64_t boundary = end - end % static_cast<std::int64_t>(kZeroWindow);
  return boundary > at ? boundary : end;
}

// A stream that ended early (a failed read, a stop, its end before the
// count) leaves what was copied in place, the holes after the last write
// too: the destination gets the length they give it, and `fault` stands.
CopyFault ended_early(StreamWriter* writer, const CopyFault& fault) {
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
CopyFault copy_stream(const CopyContext& context, const File& source,
                      StreamWriter* writer, std::int64_t to,
                      std::optional<std::int64_t> wanted,
                      const CopyBuffer& buffer, std::size_t held,
                      std::int64_t* copied) {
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
    CopyFault fault = writer->write(at, buffer.data(), size);
    if (fault.failed()) return fault;
    *copied += up_to - at;
    filled -= size;
    std::memmove(buffer.data(), buffer.data() + size, filled);
    if (got.error != 0) return ended_early(writer, read_fault(context, got));
  }
  if (wanted && *copied < *wanted) {
    return ended_early(writer, read_fault(context, {}));
  }
  return writer->finish();
}

// What the copy through `writer` leaves in `result`: where an append's
// bytes went, and how far a filesystem that stores writes late confirmed
// them, whose late failure is the copy's.
void settle(StreamWriter* writer, StreamCopy* result) {
  result->landing = writer->landing();
  int error = writer->settle();
  if (!result->fault.failed() && error != 0) {
    result->fault = destination_fault(error);
  }
  result->confirmed = writer->confirmed();
}

// A stream with a count: what the hold takes is read before anything is
// written, so that a stream ending within it leaves the destination
// untouched; the rest follows as it arrives. The buffer is the hold and
// one byte more, when the count is larger: a stream of exactly the hold
// ends within it.
StreamCopy copy_counted(const CopyContext& context, const File& source,
                        const File& destination, const FileFacts& found,
                        std::int64_t offset, std::int64_t count,
                        Placement placement, std::int64_t reserving,
                        const CopyBuffer& buffer, const Tuning& tuning) {
  StreamCopy result;
  IoResult held = read_stream(context, source, buffer.data(), buffer.size());
  if (held.error != 0) {
    result.end = StreamCopy::End::kFault;
    result.fault = read_fault(context, held);
    return result;
  }
  if (held.done < static_cast<std::int64_t>(buffer.size())) {
    result.end = StreamCopy::End::kShortOfCount;
    return result;
  }
  StreamWriter writer(context, destination, found, offset, placement, reserving,
                      tuning);
  result.fault = copy_stream(context, source, &writer, offset, count, buffer,
                             buffer.size(), &result.copied);
  settle(&writer, &result);
  if (result.fault.failed()) {
    result.end = StreamCopy::End::kFault;
    // Room given back past an end that others write at would take their
    // bytes; an append that shares the end reserves none.
    if (!writer.shares_end() && reserving > 0) {
      give_back_room(context.io, destination, found.length, offset + count);
    }
  }
  return result;
}

}  // namespace

StreamCopy copy_from_stream(const CopyContext& context, const File& source,
                            const File& destination, const FileFacts& found,
                            std::int64_t offset,
                            std::optional<std::int64_t> count,
                            Placement placement, std::int64_t room_ahead,
                            const Tuning& tuning) {
  std::size_t buffer_size = tuning.stream_hold;
  if (count) {
    buffer_size = static_cast<std::size_t>(std::min<std::int64_t>(
        *count, static_cast<std::int64_t>(buffer_size) + 1));
  }
  CopyBuffer buffer(buffer_size);
  StreamCopy result;
  result.buffer_size = static_cast<std::int64_t>(buffer_size);
  if (buffer.data() == nullptr) {
    result.end = StreamCopy::End::kNoBuffer;
    return result;
  }
  context.io.widen_pipe(source, kPipeSize);
  if (count) {
    StreamCopy counted =
        copy_counted(context, source, destination, found, offset, *count,
                     placement, room_ahead, buffer, tuning);
    counted.buffer_size = result.buffer_size;
    return counted;
  }
  StreamWriter writer(context, destination, found, offset, placement, 0,
                      tuning);
  result.fault = copy_stream(context, source, &writer, offset, std::nullopt,
                             buffer, 0, &result.copied);
  settle(&writer, &result);
  if (result.fault.failed()) result.end = StreamCopy::End::kFault;
  return result;
}

}  // namespace byteput
