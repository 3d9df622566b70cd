// The operating system's files, behind the few calls the tool needs.
// One implementation per platform: file_posix.cpp, file_win32.cpp.
#ifndef BYTEPUT_FILE_H_
#define BYTEPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace byteput {

// An open file. Closes itself when it goes out of scope unless close_file
// has already closed it (and reported how that went).
struct File {
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  std::intptr_t handle = -1;  // a descriptor or a HANDLE; -1 when closed
};

enum class FileKind {
  kRegular,  // has a size and can be read at any position
  kDevice,   // a block device: a fixed size, found by seeking to its end
  kStream,   // a pipe, a character device, ...: its length is unknown
};

// What a read or write achieved. `error` is the system's error code, 0 when
// the call went through; a read that stops at the end of the file has
// `done` < the size asked for and `error` 0.
struct IoResult {
  std::int64_t done = 0;
  int error = 0;
};

// Opens an existing file for reading. Directories are refused.
bool open_for_reading(const char* path, File* file);

// Opens an existing file for reading and writing, keeping its bytes; never
// creates one. Directories are refused.
bool open_for_update(const char* path, File* file);

FileKind file_kind(const File& file);

// The length in bytes: a regular file's size, a block device's size, and
// for anything else what the system reports (0 for pipes and character
// devices). -1 when the query fails.
std::int64_t file_length(const File& file);

// Reads `size` bytes from `position` on, fewer only at the end of the file
// or on an error.
IoResult read_at(const File& file, std::int64_t position, void* buffer,
                 std::size_t size);

// Reads whatever the next read delivers, up to `size` bytes, from a file
// that has no positions; `done` is 0 at its end.
IoResult read_next(const File& file, void* buffer, std::size_t size);

// Writes all `size` bytes at `position`, fewer only on an error.
IoResult write_at(const File& file, std::int64_t position, const void* buffer,
                  std::size_t size);

// Lets the system allocate, in one go, the room that writes up to byte `end`
// will need past the file's current end. The length stays as it is until
// the bytes arrive; where the system can't do this, nothing happens.
void reserve_space(const File& file, std::int64_t end);

// True when both are the same file, however each path spelled it.
bool same_file(const File& a, const File& b);

// Closes the file; returns the system's error code, 0 when all went well.
// For a file that was written, this is the last word on whether the
// written bytes arrived.
int close_file(File* file);

inline File::~File() {
  if (handle != -1) close_file(this);
}

// The system's text for an error code, such as "No space left on device".
std::string error_text(int error);

// Ways to move bytes from one file to another without passing them through
// the tool's own buffer, where the system has them.
enum class KernelCopy {
  kCopyFileRange,  // lets the filesystem share or offload the blocks
  kSplice,         // file to pipe to file, page by page
};

// The way the system does best for these two files, or false when it has
// none worth trying.
bool preferred_kernel_copy(const File& source, const File& destination,
                           KernelCopy* method);

// Copies up to `size` bytes from `from` in `source` to `to` in
// `destination`; returns how many arrived before the system stopped or
// refused. Never reports an error itself: whatever is left is copied
// through the buffer, which finds and names the fault.
std::int64_t copy_in_kernel(KernelCopy method, const File& source,
                            std::int64_t from, const File& destination,
                            std::int64_t to, std::int64_t size);

}  // namespace byteput

#endif  // BYTEPUT_FILE_H_
