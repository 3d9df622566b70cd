// The operating system's files: the platform's own calls, which the run
// reaches through SystemIo (file_io.h). They return the system's own error
// codes, which SystemIo turns into Faults (fault.h).
// One implementation per platform: file_linux.cpp, file_win32.cpp.
#ifndef BYTEPUT_FILE_H_
#define BYTEPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "fault.h"
#include "tuning.h"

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
};

// An open file. Closes itself when it goes out of scope unless close_file
// has already closed it (and reported how that went).
struct File {
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The facts taken when it opened, which stay as they were: what changes
  // later (an append's end) the copy learns as new facts of its own.
  const FileFacts& facts() const { return facts_; }
  // Once, by the platform's open.
  void opened(std::intptr_t handle_in, const FileFacts& facts_in) {
    handle = handle_in;
    facts_ = facts_in;
    whole_sectors = facts_in.whole_sectors;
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
};

// Opens an existing file for reading; returns the system's error code, 0
// when it is open. Directories are refused. A name of an open descriptor
// (/dev/stdin, /dev/fd/N) that cannot be opened again, such as a socket,
// stands for that descriptor. An open that waits (a named pipe without a
// writer) ends with kErrorInterrupted once `control` asks for a stop.
int open_for_reading(const char* path, File* file, const CopyControl& control);

// Opens an existing file for reading and writing, keeping its bytes; never
// creates one. Directories are refused. A file that the system lets be
// written only at its end (append-only) is opened for appends, and its
// facts say so. Returns as open_for_reading does.
// An open that waits (another program holds a lease on the file) ends
// with kErrorInterrupted once `control` asks for a stop.
int open_for_update(const char* path, File* file, const CopyControl& control);

// Opens `file`, open for update, anew for appends only, in place of its
// open: through FUSE or a network filesystem a write at the end the tool
// shares goes at the end that the client last saw, over what the server's
// own writers appended since, unless the daemon or server opened the file
// for appends too (sshfs kept 13,377 of 15,425 lines that its server
// appended meanwhile this way, 6,451 without). Nothing changes where it
// cannot be opened so, and the append goes on as before.
void open_for_appends(File* file);

// Takes the tool's exclusive lock on the destination of an append,
// waiting while another run of the tool holds it, so that appends by the
// tool at once land one after another; `waiting` is called once, when
// the wait has lasted a second. The lock covers one byte past the largest
// position, where no read or write reaches, and is of a kind that a
// caller's own lock on the file (flock(1), a shell's `flock 9`) does not
// meet; a lock that a process holds over that byte (lockf, or flock on a
// network filesystem that makes it one) is the caller's, and the append
// goes on beside it. It is advisory: writers that are not the tool do not
// see it. The lock lasts until the file is closed; the file's end is read
// once it is held. Returns the system's error code, 0 when the lock is
// held or the append goes on without; kErrorInterrupted when `control`
// asks for a stop while it waits.
int lock_for_append(const File& file, const CopyControl& control,
                    const std::function<void()>& waiting);

// Whether the system shows that no other program has `file` open, and
// makes any program that opens it meanwhile wait until the tool gives it
// back (on Linux, a write lease), for a while: then no one else can append
// while the tool writes at positions past the end. end_hold tells whether
// an open waits, or the system gave the end away after waiting too long,
// and share_end lets the waiting open go on. False where another program
// has the file open or the system cannot tell.
bool own_end(const File& file);
void share_end(const File& file);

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
EndHold end_hold(const File& file);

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

Storage storage_of(const File& file);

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

// Makes way for writes of bytes [from, to) of a device, or finds that it
// cannot be made. Windows refuses writes into a mounted volume's sectors
// through its disk: each volume in the way is locked and dismounted while
// `way` lives, as imaging tools do. Linux writes under a mounted
// filesystem without a word: a device in use that the writes would reach
// (the device itself, a partition, a loop device over it, and so on up)
// is what stands in the way.
Obstacle make_way_for_writes(const File& destination, std::int64_t from,
                             std::int64_t to, WayForWrites* way);

// Bytes [start, end) of a file.
struct Extent {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Where a regular file holds allocated room past its end already
// (`fallocate -n`), which stays the user's, the end of that room: asked
// only of a copy that grows the file, since the question costs a call.
std::optional<std::int64_t> room_past_end(const File& file);

// Tells the system that the file will be read from its start on, in
// order, so that it reads far ahead: for a copy longer than a block.
void read_ahead(const File& file);

// How many bytes of [from, to) of a regular file the system's cache holds;
// none where it cannot tell.
std::optional<std::int64_t> cached_in(const File& file, std::int64_t from,
                                      std::int64_t to);

// The bytes of dirty pages the system lets build up before it starts to
// write them back behind the writers; the largest position where it does
// not tell.
std::int64_t dirty_limit();

// How long, in seconds, the system waits for the tool to give back an end
// it holds alone once another program wants it, before it gives the end
// away itself (Linux's lease-break-time); none where it does not tell.
std::optional<std::int64_t> lease_break_time();

// Asks the system to back `size` bytes of memory at `memory` (a multiple
// of kHugePage at such a multiple) with huge pages; nothing where it has
// none.
void use_huge_pages(void* memory, std::size_t size);

// Lets a pipe that a stream comes through hold `size` bytes, so that each
// read takes a good run of pages; nothing where the source is no pipe.
void widen_pipe(const File& file, std::size_t size);

// For a device, waits until the device itself holds every byte written;
// returns the system's error code, 0 when it does. A regular file's bytes
// are the system's once written, as with cp and dd: this does nothing.
int flush_device(const File& file);

// Closes the file; returns the system's error code, 0 when all went well.
int close_file(File* file);

inline File::~File() {
  if (handle != -1) close_file(this);
}

// The system's text for an error code, such as "No space left on device".
std::string error_text(int error);

}  // namespace byteput

#endif  // BYTEPUT_FILE_H_
