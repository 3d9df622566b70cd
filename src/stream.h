// Sources whose length is known only once they have been read: pipes,
// sockets, /dev/stdin, process substitution, character devices, files that
// do not know their size. They are copied as they arrive, in bounded
// memory, however long they are.
#ifndef BYTEPUT_STREAM_H_
#define BYTEPUT_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "copy.h"
#include "file.h"

namespace byteput {

// How much of a stream is read before anything is written when a count is
// given: a stream that ends within it is refused with the destination
// untouched. It is also the buffer that the rest of a stream passes
// through.
constexpr std::size_t kStreamHold = std::size_t{4} << 20;

// Sets the hold for this process, so that the tests can pass it cheaply;
// kStreamHold restores it.
void set_stream_hold(std::size_t hold);
std::size_t stream_hold();

// Reads from `source` until `size` bytes have arrived or it ends.
IoResult read_stream(const File& source, char* buffer, std::size_t size);

// Copies what `source` delivers to `to` on in `destination`, through
// `buffer`, until it ends or `wanted` bytes have been copied; a negative
// `wanted` takes all it delivers, a stream that ends before `wanted` is a
// fault at its end. `*copied` counts the bytes written.
CopyFault copy_stream(const File& source, const File& destination,
                      std::int64_t to, std::int64_t wanted, char* buffer,
                      std::size_t buffer_size, std::int64_t* copied);

}  // namespace byteput

#endif  // BYTEPUT_STREAM_H_
