// An open file of the system's, and the system's text for its error
// codes. A file is opened and closed through the Io (file_io.h), and
// closes itself through it where nothing closed it before.
#ifndef BYTEPUT_FILE_H_
#define BYTEPUT_FILE_H_

#include <cstdint>
#include <string>

#include "facts.h"

namespace byteput {

class FileCalls;

// An open file. Closes itself, through the calls that opened it, when it
// goes out of scope unless they closed it already (and reported how that
// went).
struct File {
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The facts taken when it opened, which stay as they were: what changes
  // later (an append's end) the copy learns as new facts of its own.
  const FileFacts& facts() const { return facts_; }
  // By the open of `calls`, which then close it: once, or again by calls
  // that stand in front of the ones that opened it.
  void opened(std::intptr_t handle_in, const FileFacts& facts_in,
              FileCalls* calls) {
    handle = handle_in;
    facts_ = facts_in;
    whole_sectors = facts_in.whole_sectors;
    calls_ = calls;
  }

  std::intptr_t handle = -1;  // a descriptor or a HANDLE; -1 when closed
  // A device taken past the system's cache keeps a second handle through
  // it for the pages that a write covers in part (take_past_cache); -1 where
  // it has none.
  std::intptr_t cached = -1;
  // Reads and writes through `handle` take whole sectors only, at aligned
  // positions and from aligned memory: from its open on, or once it is
  // taken past the system's cache.
  bool whole_sectors = false;

 private:
  FileFacts facts_;
  FileCalls* calls_ = nullptr;
};

// The system's text for an error code, such as "No space left on device".
std::string error_text(int error);

}  // namespace byteput

#endif  // BYTEPUT_FILE_H_
