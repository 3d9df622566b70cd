#include "inject.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "copy.h"
#include "file.h"
#include "number.h"
#include "output.h"
#include "stream.h"

namespace byteput {
namespace {

// Large enough to keep the system calls few, small enough to stay in the
// processor's caches; memory does not grow with the count.
constexpr std::size_t kCopyBufferSize = std::size_t{128} << 10;

// How a run ends: its status and the one line that says so.
struct Outcome {
  int status;
  std::string line;
};

__attribute__((format(printf, 2, 3))) Outcome outcome(int status,
                                                      const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string line(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, again);
  va_end(again);
  line.pop_back();
  return {status, line};
}

Outcome copy_fault_outcome(const CopyFault& fault, const char* source_file,
                           const char* destination_file) {
  if (fault.side == CopyFault::kSource) {
    std::string reason =
        fault.error == 0 ? "unexpected end of file" : error_text(fault.error);
    return outcome(kSourceReadFailed,
                   "BYTEPUT ERROR: cannot read source file %s (%s)\n",
                   source_file, reason.c_str());
  }
  return outcome(kDestinationWriteFailed,
                 "BYTEPUT ERROR: cannot write destination file %s (%s)\n",
                 destination_file, error_text(fault.error).c_str());
}

Outcome offset_behind_end(std::int64_t offset, const char* destination_file) {
  return outcome(kOffsetBehindEnd,
                 "BYTEPUT ERROR: given offset (%" PRId64
                 " B) is behind EOF of %s\n",
                 offset, destination_file);
}

Outcome count_above_source(std::int64_t count, const char* source_file) {
  return outcome(kCountAboveSource,
                 "BYTEPUT ERROR: given count (%" PRId64
                 " B) is greater than size of %s\n",
                 count, source_file);
}

Outcome no_copy_buffer(std::int64_t count) {
  return outcome(
      kNoCopyBuffer,
      "BYTEPUT ERROR: cannot allocate %" PRId64 " B for copy buffer\n", count);
}

Outcome injected(std::int64_t count, std::int64_t offset) {
  return outcome(kInjected,
                 "%" PRId64
                 " B has been injected from source file at offset "
                 "%" PRId64 " of destination file\n",
                 count, offset);
}

bool failed(const CopyFault& fault) { return fault.side != CopyFault::kNone; }

// What the arguments ask for, once the numbers have been read.
struct Request {
  const char* source_file;
  const char* destination_file;
  std::int64_t offset;
  std::int64_t count;  // meaningful only when given
  bool count_given;
};

Outcome fault_outcome(const CopyFault& fault, const Request& request) {
  return copy_fault_outcome(fault, request.source_file,
                            request.destination_file);
}

// A source with a length: checked against the count, then copied block by
// block, or by the kernel.
Outcome inject_from_file(const File& source, File& destination,
                         Request request) {
  std::int64_t source_length = source.facts.length;
  if (!request.count_given) request.count = source_length;
  if (source_length < request.count) {
    return count_above_source(request.count, request.source_file);
  }
  // A negative count would ask for more memory than there can be.
  if (request.count < 0) return no_copy_buffer(request.count);
  auto buffer_size = static_cast<std::size_t>(std::min<std::int64_t>(
      request.count, static_cast<std::int64_t>(kCopyBufferSize)));
  CopyBuffers buffers(buffer_size);
  if (!buffers.ok()) return no_copy_buffer(request.count);

  CopyFault fault = check_room(destination, request.offset, request.count);
  if (!failed(fault)) {
    // Writes side by side into a device go faster past its cache; a copy
    // within one device keeps it, since its reads would have to pass it
    // too.
    if (!same_file(source, destination)) bypass_cache(&destination);
    fault =
        copy_bytes(source, destination, request.count, request.offset, buffers);
  }
  if (failed(fault)) return fault_outcome(fault, request);
  return injected(request.count, request.offset);
}

// A stream with a count: what the hold takes is read before anything is
// written, so that a stream ending within it leaves the destination
// untouched; the rest follows as it arrives.
Outcome inject_counted_stream(const File& source, const File& destination,
                              const Request& request, char* buffer,
                              std::size_t buffer_size) {
  IoResult held = read_stream(source, buffer, buffer_size);
  if (held.error != 0) {
    return fault_outcome({CopyFault::kSource, held.error}, request);
  }
  if (held.done < static_cast<std::int64_t>(buffer_size)) {
    return count_above_source(request.count, request.source_file);
  }
  CopyFault fault = check_room(destination, request.offset, request.count);
  if (failed(fault)) return fault_outcome(fault, request);
  fault = copy_into_reserved_room(
      destination, request.offset + request.count, [&]() -> CopyFault {
        IoResult put =
            write_at(destination, request.offset, buffer, buffer_size);
        if (put.done < static_cast<std::int64_t>(buffer_size)) {
          return {CopyFault::kDestination, put.error};
        }
        std::int64_t copied = 0;
        return copy_stream(source, destination, request.offset + held.done,
                           request.count - held.done, buffer, buffer_size,
                           &copied);
      });
  if (failed(fault)) return fault_outcome(fault, request);
  return injected(request.count, request.offset);
}

// A source without a length, copied as it arrives, up to the count or to
// its end.
Outcome inject_from_stream(const File& source, const File& destination,
                           const Request& request) {
  // Whatever a stream delivers, its length is not below a negative count.
  if (request.count_given && request.count < 0) {
    return no_copy_buffer(request.count);
  }
  std::size_t buffer_size = stream_hold();
  if (request.count_given) {
    buffer_size = static_cast<std::size_t>(std::min<std::int64_t>(
        request.count, static_cast<std::int64_t>(buffer_size)));
  }
  CopyBuffer buffer(buffer_size);
  if (buffer.data() == nullptr) {
    return no_copy_buffer(request.count_given
                              ? request.count
                              : static_cast<std::int64_t>(buffer_size));
  }
  if (request.count_given) {
    return inject_counted_stream(source, destination, request, buffer.data(),
                                 buffer_size);
  }
  std::int64_t copied = 0;
  CopyFault fault = copy_stream(source, destination, request.offset, -1,
                                buffer.data(), buffer_size, &copied);
  if (failed(fault)) return fault_outcome(fault, request);
  return injected(copied, request.offset);
}

// Everything between opening the files and closing them: the numbers, the
// two range checks, the buffer and the copy.
Outcome inject_open_files(const File& source, File& destination,
                          const char* source_file, const char* destination_file,
                          const char* offset_text, const char* count_text) {
  Request request{source_file, destination_file, 0, 0, count_text != nullptr};
  read_number(offset_text, &request.offset);
  std::int64_t destination_length = destination.facts.length;
  if (request.offset < 0) request.offset = destination_length;
  if (request.count_given) read_number(count_text, &request.count);

  // The offset check needs nothing of the source, so it comes before a
  // stream is read.
  if (destination_length < request.offset) {
    return offset_behind_end(request.offset, destination_file);
  }
  Outcome result = source.facts.kind == FileKind::kStream
                       ? inject_from_stream(source, destination, request)
                       : inject_from_file(source, destination, request);
  if (result.status != kInjected) return result;
  // A device's report waits until the device has the bytes.
  int flush_error = flush_device(destination);
  if (flush_error != 0) {
    return fault_outcome({CopyFault::kDestination, flush_error}, request);
  }
  return result;
}

// Opens both files and copies; the files stay open for the caller to close.
Outcome open_and_inject(File* source, File* destination,
                        const char* source_file, const char* destination_file,
                        const char* offset_text, const char* count_text) {
  if (!open_for_reading(source_file, source)) {
    return outcome(kSourceNotOpened,
                   "BYTEPUT ERROR: source file %s not exist (or read error)\n",
                   source_file);
  }
  if (!open_for_update(destination_file, destination)) {
    return outcome(
        kDestinationNotOpened,
        "BYTEPUT ERROR: destination file %s not exist (or read error)\n",
        destination_file);
  }
  return inject_open_files(*source, *destination, source_file, destination_file,
                           offset_text, count_text);
}

}  // namespace

int inject_file(const char* source_file, const char* destination_file,
                const char* offset_text, const char* count_text) {
  File source;
  File destination;
  Outcome result = open_and_inject(&source, &destination, source_file,
                                   destination_file, offset_text, count_text);
  // Once both are open, the line comes after they are closed, so that it
  // can say whether closing went well; a source alone is closed after it.
  if (destination.handle != -1) {
    close_file(&source);
    int close_error = close_file(&destination);
    if (close_error != 0 && result.status == kInjected) {
      result = copy_fault_outcome({CopyFault::kDestination, close_error},
                                  source_file, destination_file);
    }
  }
  write_output(result.line);
  return result.status;
}

}  // namespace byteput
