// What a file is, taken once when it opens, and where its bytes lie: its
// kind, length, identity and filesystem, the storage beneath it, what
// stands in the way of writes into it, how the tool holds the end of an
// append. Facts only: the calls that find them are the Io's (file_io.h).
#ifndef BYTEPUT_FACTS_H_
#define BYTEPUT_FACTS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"

namespace byteput {

enum class FileKind {
  kRegular,  // has a size and can be read at any position
  kDevice,   // a disk or another block device: a fixed size, cannot grow
  kStream,   // a pipe, a socket, a character device, a file whose size the
             // system does not know: its length is what it delivers
};

// Who a file is, however its path was spelled: two open files with equal
// identities are one file, also through a link or a second device node.
struct FileIdentity {
  bool device = false;  // a disk or block device, known by its number
  std::uint64_t volume = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.volume == b.volume && a.high == b.high &&
         a.low == b.low;
}

// How a range of a file is best made to read as zeros.
enum class Zeroing {
  kWritten,  // by writing the zeros
  kInPlace,  // by zero_in_place, cheaper than writing them
  // by zero_in_place where the system's cache holds little of the range,
  // else by writing: the filesystem zeroes blocks on the disk, and drops
  // or first writes back the pages it holds (ext4)
  kInPlaceUncached,
};

// What the tool needs to know of an open file, taken once when it opens.
struct FileFacts {
  FileKind kind = FileKind::kStream;
  std::int64_t length = 0;  // a file's or device's size; 0 for a stream
  FileIdentity identity;
  bool kernel_copies = false;      // the system can copy its bytes to and
                                   // from other files without the buffers
  bool offloads_copies = false;    // its filesystem can share or offload
                                   // blocks in a kernel copy
  bool copies_on_server = false;   // ... and does it on a server
  std::size_t sector_size = 1;     // a device's sector; 1 for the rest
  bool can_go_past_cache = false;  // take_past_cache can take it past the
                                   // system's cache
  bool whole_sectors = false;      // takes whole sectors only, at aligned
                                   // positions and from aligned memory,
                                   // from its open on (a device on Windows)
  bool small_pages = false;        // its filesystem adds a file's new pages
                                   // a small page at a time (tmpfs)
  bool layered = false;            // its filesystem shows the files of
                                   // others as its own (overlayfs)
  bool hides_holes = false;        // its filesystem may tell no holes
                                   // (FUSE, ramfs): all of it reads as data
  bool allocates_ahead = false;    // its filesystem allocates past a growing
                                   // file's end on its own (XFS), and keeps
                                   // it where a write lands past a hole
  bool stores_late = false;        // its filesystem takes writes before it
                                   // stores them, and may fail them later
                                   // (FUSE, network filesystems)
  bool append_only = false;        // takes writes at its end only, each as
                                   // one step (chattr +a): opened for
                                   // appends, any other write refused
  Zeroing zeroing = Zeroing::kWritten;  // how a range is made zeros
  bool waits_end = false;  // a wait for a stream's bytes ends once the
                           // copy stops or gives up reading it (Linux);
                           // on Windows a read waits for the producer
};

// Bytes [start, end) of a file.
struct Extent {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Where a file's bytes lie: in the file or device `base`, from its byte
// `start` on. A partition lies in its disk, a loop device in the file or
// device behind it (through as many layers as there are); anything else
// in itself. `beneath` names the devices that a stack the system does not
// show through (LVM, RAID, ...) lies on.
struct Storage {
  FileIdentity base;
  std::int64_t start = 0;
  std::vector<FileIdentity> beneath;
  // `base` is a file of a filesystem that shows the files of others
  // (overlayfs: its upper and lower layers) under its own device number,
  // so that one file has two identities; `real` is the identity of the
  // file beneath, where the tool can tell it.
  bool layered = false;
  std::optional<FileIdentity> real;
};

// The volumes locked and taken off a disk while the tool writes into their
// sectors through the disk, given back when it goes out of scope.
struct WayForWrites {
  WayForWrites() = default;
  WayForWrites(const WayForWrites&) = delete;
  WayForWrites& operator=(const WayForWrites&) = delete;
  ~WayForWrites();

  std::vector<std::intptr_t> volumes;
};

// What stands in the way of writes into a device: the fault, none when
// nothing does, and what it is where the tool can name it ("/dev/sdb1,
// mounted on /media/usb"). Where the tool cannot tell whether a device in
// use is in the way, `untold`: `what` then names the fact it could not
// read ("cannot read /proc/self/mountinfo"), and the fault says why.
struct Obstacle {
  Fault fault;
  std::string what;
  bool untold = false;
};

// How the tool holds the end of a file it took with own_end, as the system
// tells it now.
enum class EndHold {
  kHeld,    // no other program has asked to open the file
  kWanted,  // another program's open waits for the tool to give it back
  // The system gave the end to the other programs without the tool: it
  // waited too long for it (the tool was stopped, or a call stalled), or
  // the tool never held it. Others may append from the end the copy made.
  kLost,
};

}  // namespace byteput

#endif  // BYTEPUT_FACTS_H_
