#include "inject.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "copy.h"
#include "file.h"
#include "number.h"

namespace byteput {
namespace {

// Large enough to keep the system calls few, small enough to stay in the
// processor's caches; memory does not grow with the count.
constexpr std::size_t kCopyBufferSize = 128 * 1024;

// How a run ends: its status and the one line that says so.
struct Outcome {
  int status;
  std::string line;
};

__attribute__((format(printf, 2, 3))) Outcome outcome(int status,
                                                      const char* format,
                                                      ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string line(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  std::vsnprintf(&line[0], line.size(), format, again);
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

// Everything between opening the files and closing them: the numbers, the
// two range checks, the buffer and the copy.
Outcome inject_open_files(const File& source, const File& destination,
                          const char* source_file,
                          const char* destination_file,
                          const char* offset_text, const char* count_text) {
  std::int64_t offset = 0;
  read_number(offset_text, &offset);
  std::int64_t destination_length = file_length(destination);
  if (offset < 0) offset = destination_length;

  std::int64_t source_length = file_length(source);
  std::int64_t count = 0;
  if (count_text != nullptr) {
    read_number(count_text, &count);
  } else {
    count = source_length;
  }

  if (destination_length < offset) {
    return outcome(kOffsetBehindEnd,
                   "BYTEPUT ERROR: given offset (%" PRId64
                   " B) is behind EOF of %s\n",
                   offset, destination_file);
  }
  if (source_length < count) {
    return outcome(kCountAboveSource,
                   "BYTEPUT ERROR: given count (%" PRId64
                   " B) is greater than size of %s\n",
                   count, source_file);
  }

  std::size_t buffer_size = 0;
  std::unique_ptr<char[]> buffer;
  if (count >= 0) {
    buffer_size = static_cast<std::size_t>(std::min<std::int64_t>(
        count, static_cast<std::int64_t>(kCopyBufferSize)));
    buffer.reset(new (std::nothrow) char[buffer_size]);
  }
  if (!buffer) {
    return outcome(kNoCopyBuffer,
                   "BYTEPUT ERROR: cannot allocate %" PRId64
                   " B for copy buffer\n",
                   count);
  }

  CopyFault fault = copy_bytes(source, destination, count, offset,
                               buffer.get(), buffer_size);
  if (fault.side != CopyFault::kNone) {
    return copy_fault_outcome(fault, source_file, destination_file);
  }
  return outcome(kInjected,
                 "%" PRId64 " B has been injected from source file at offset "
                 "%" PRId64 " of destination file\n",
                 count, offset);
}

}  // namespace

int inject_file(const char* source_file, const char* destination_file,
                const char* offset_text, const char* count_text) {
  File source;
  if (!open_for_reading(source_file, &source)) {
    std::printf("BYTEPUT ERROR: source file %s not exist (or read error)\n",
                source_file);
    return kSourceNotOpened;
  }
  File destination;
  if (!open_for_update(destination_file, &destination)) {
    std::printf(
        "BYTEPUT ERROR: destination file %s not exist (or read error)\n",
        destination_file);
    close_file(&source);
    return kDestinationNotOpened;
  }

  Outcome result = inject_open_files(source, destination, source_file,
                                     destination_file, offset_text,
                                     count_text);
  // The line comes last, so that it can say whether the bytes arrived.
  close_file(&source);
  int close_error = close_file(&destination);
  if (close_error != 0 && result.status == kInjected) {
    result = copy_fault_outcome({CopyFault::kDestination, close_error},
                                source_file, destination_file);
  }
  std::fputs(result.line.c_str(), stdout);
  return result.status;
}

}  // namespace byteput
