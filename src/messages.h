// Everything the tool says about a run: the one line on standard output
// that ends it, by its status, and the lines that standard error adds
// beside it, each a text with the places of the names and figures it
// carries, filled by one formatter. A status or a note without its line,
// or a line with a place that no field fills, does not compile. The progress
// line and its summary are composed apart (progress.cpp) in memory of their
// own: SIGUSR1 has the progress line written from its handler, where nothing
// may allocate.
#ifndef BYTEPUT_MESSAGES_H_
#define BYTEPUT_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace byteput {

// How a run of inject_file ends: its exit status.
enum class Status : int {
  kInjected = 0,
  kSourceNotOpened = -1,
  kDestinationNotOpened = -2,
  kOffsetBehindEnd = -3,
  kCountAboveSource = -4,
  kNoCopyBuffer = -5,
  kSourceReadFailed = -6,
  kDestinationWriteFailed = -7,
};

// What standard error says beside a run's line.
enum class Note {
  kCannotOpen,             // why {file} could not be opened
  kWouldPassDeviceEnd,     // a copy that does not fit the device
  kWouldWriteIntoInUse,    // a device in use lies on the written bytes
  kCannotTellInUse,        // ... or the tool cannot tell, for {what}
  kWaitingForAppend,       // another append by the tool holds the lock
  kOthersAppended,         // other programs' bytes lie among the copy's
  kNothingWritten,         // a stop or failure before the first byte
  kHoldsFirst,             // ... after which the copy's bytes from its
                           // start on are a prefix of it
  kHoldsParts,             // ... after which they lie in parts
  kConfirmedNone,          // a late failure, nothing confirmed
  kConfirmedHoldsFirst,    // a late failure, a prefix confirmed
  kUnconfirmedNone,        // ... nothing, and written bytes may hold either
  kUnconfirmedAfterFirst,  // ... a prefix, and written bytes after it
                           // may hold either
  kDeviceConfirmedNone,    // a device failed a write back, none confirmed
  kDeviceConfirmedFirst,   // ... a prefix confirmed, written bytes after it
                           // may hold either
  kNumberReadInPart,       // an offset or count that the reading stopped in
  kNumberReadAsOctal,      // ... or read as octal for its leading 0
  kWrongArgumentCount,     // the usage, for a count other than 3 or 4
  kNegativeOffset,         // an offset below -1, taken as the end
  kNegativeCount,          // the -5 line of a negative count
  kRefused,                // a refusal's or failure's line, repeated
  kReportNotWritten,       // standard output took not all of the report
  kCount,                  // how many notes there are; no note itself
};

// The names and figures that fill the lines, each where its line has a
// place for it: {source}, {destination}, {file}, {purpose}, {reason},
// {what}, {argument}, {text}, {rest}, {event}, {parts}, {old}, {zeros},
// {length}, {offset}, {count}, {from}, {end}, {size}, {others}, {value}.
struct Fields {
  std::string source;
  std::string destination;
  std::string file;
  std::string purpose;
  std::string reason;
  std::string what;
  std::string argument;  // which number: "offset" or "count"
  bool stopped = false;  // {event}: a stop, or a failure
  // {parts}: the spans of the destination that hold the copy.
  std::vector<std::pair<std::int64_t, std::int64_t>> parts;
  bool old_bytes = false;  // {old}: the destination keeps old bytes
  // {zeros}: from this byte on, what holds none of the copy reads as
  // zeros (the file grew in parts); none where it did not.
  std::optional<std::int64_t> zeros_from;
  bool grew = false;  // {length}: the destination grew, to {size} B
  std::string text;   // ... as given
  std::string rest;   // ... from where its reading stopped
  std::int64_t offset = 0;
  std::int64_t count = 0;
  std::int64_t from = 0;
  std::int64_t end = 0;
  std::int64_t size = 0;
  std::int64_t others = 0;
  std::int64_t value = 0;
};

// The line on standard output that a run with `status` ends with, and
// whether the destination may have been written by then.
std::string ending_line(Status status, const Fields& fields);
bool may_have_written(Status status);

// A line for standard error.
std::string note_line(Note note, const Fields& fields);

// A name or text as the lines show it: every control character as "?"
// (C0, DEL, and C1 however it is written), so that a name can neither
// break the one line nor steer the terminal, and each byte that is no part
// of valid UTF-8 as "?" too; valid UTF-8 as received.
std::string shown(const char* text);

// The note that repeats a refusal's or failure's `line` on standard error.
std::string refused_note(const std::string& line);

}  // namespace byteput

#endif  // BYTEPUT_MESSAGES_H_
