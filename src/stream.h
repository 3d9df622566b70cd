// Sources whose length is known only once they have been read: pipes,
// /dev/stdin, process substitution, character devices.
#ifndef BYTEPUT_STREAM_H_
#define BYTEPUT_STREAM_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "copy.h"
#include "file.h"

namespace byteput {

// The most a stream may deliver: it is held in memory whole before the
// destination is touched.
constexpr std::int64_t kStreamLimit = std::int64_t{1} << 30;

// Lowers (or restores) the limit for this process, so that the tests can
// reach it cheaply.
void set_stream_limit(std::int64_t limit);

// What a stream delivered, in blocks of kStreamBlockSize bytes.
struct StreamBytes {
  enum End {
    kComplete,   // it ended, or delivered all that was wanted
    kOverLimit,  // it delivered more than the limit allows
    kNoMemory,   // no memory for the next block
    kReadFailed  // `error` says why
  };
  End end = kComplete;
  int error = 0;
  std::int64_t size = 0;
  std::vector<std::unique_ptr<char[]>> blocks;
};

// Reads `source` until it ends or has delivered `wanted` bytes (any number
// when `wanted` is negative), but never past the limit.
StreamBytes read_stream(const File& source, std::int64_t wanted);

// Writes the first `count` bytes that were read at `offset` on.
CopyFault write_stream_bytes(const StreamBytes& bytes, std::int64_t count,
                             const File& destination, std::int64_t offset);

}  // namespace byteput

#endif  // BYTEPUT_STREAM_H_
