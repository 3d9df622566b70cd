// Why something the tool asked for did not happen: one type from the
// system call that failed up to the line that ends the run. A call of the
// system's gives the system's code; the layer that knows whose file it
// was says so (of_source, of_destination), and the run's ending reads
// the side and the reason from it.
#ifndef BYTEPUT_FAULT_H_
#define BYTEPUT_FAULT_H_

#include <cstdint>

namespace byteput {

// The system's codes for the faults the tool finds itself: a copy that
// would pass the largest position, one that does not fit a device, a write
// that the system accepted without writing anything, memory that cannot be
// had, a call that a stop interrupted, and a write elsewhere than at the
// end of a file that takes appends only. One definition per platform
// (file_linux.cpp, file_win32.cpp).
extern const int kErrorFileTooLarge;
extern const int kErrorNoSpace;
extern const int kErrorNothingWritten;
extern const int kErrorNoMemory;
extern const int kErrorInterrupted;
extern const int kErrorAppendOnly;

struct [[nodiscard]] Fault {
  enum class Kind {
    kNone,
    kSystem,             // a call failed with the system's `code`, its
                         // file not named yet
    kSourceFailed,       // a read or a check of the source failed with
                         // `code`
    kSourceEnded,        // the source ended before the count
    kShortOfCount,       // a counted stream ended within the hold:
                         // nothing was written
    kNoBuffer,           // the copy's buffers could not be had: nothing
                         // was read
    kDestinationFailed,  // a write, flush or close of the destination, or
                         // a check before them, failed with `code`
    kUnseenSharing,      // the two may share a storage that the tool
                         // cannot see through
    kStopped,            // the user asked the copy to stop
    kEndWanted,          // another program opens the destination of an
                         // append past an end held alone: the rest goes
                         // at the end it shares with that program
  };
  Kind kind = Kind::kNone;
  int code = 0;  // the system's, for kSystem, kSourceFailed and
                 // kDestinationFailed

  bool failed() const { return kind != Kind::kNone; }

  // The fault of a call that returned the system's `error`: none for 0, a
  // stop where a stop interrupted it.
  static Fault system(int error) {
    if (error == 0) return {};
    if (error == kErrorInterrupted) return {Kind::kStopped, 0};
    return {Kind::kSystem, error};
  }
  static Fault stopped() { return {Kind::kStopped, 0}; }
  static Fault end_wanted() { return {Kind::kEndWanted, 0}; }

  // A fault of a call on the source, or on the destination: the system's
  // fault is then that file's; any other stays as it is.
  Fault of_source() const { return named(Kind::kSourceFailed); }
  Fault of_destination() const { return named(Kind::kDestinationFailed); }

  // Whether the system's code is `error`, whichever file it was.
  bool is(int error) const { return code == error && code != 0; }

 private:
  Fault named(Kind side) const {
    return kind == Kind::kSystem ? Fault{side, code} : *this;
  }
};

// A value, or the fault that kept the call from giving one.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Fault fault;

  bool failed() const { return fault.failed(); }
};

// What a read or write achieved: `done` bytes, and where it did less than
// asked, the fault; a read that stops at the end of the file has `done` <
// the size asked for and no fault.
struct [[nodiscard]] IoResult {
  std::int64_t done = 0;
  Fault fault;
};

}  // namespace byteput

#endif  // BYTEPUT_FAULT_H_
