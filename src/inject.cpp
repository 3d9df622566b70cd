#include "inject.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "copy.h"
#include "file.h"
#include "file_copy.h"
#include "file_io.h"
#include "held.h"
#include "job.h"
#include "messages.h"
#include "number.h"
#include "plan.h"
#include "progress.h"
#include "storage.h"
#include "stream.h"

namespace byteput {
namespace {

// How a run ends: its status and the one line that says so; and what a
// person needs beside it on standard error, written once the progress line
// is gone.
struct Outcome {
  Status status;
  std::string line;
  std::string note;
};

Outcome ending(Status status, const Names& names, std::int64_t offset = 0,
               std::int64_t count = 0, std::string reason = "") {
  Fields fields = fields_of(names);
  fields.offset = offset;
  fields.count = count;
  fields.reason = std::move(reason);
  return {status, ending_line(status, fields), ""};
}

// The reason a fault gives: the system's text for its code, or the
// tool's own. A stop is told as the system tells an interrupted call.
std::string reason_of(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::kSourceEnded:
      return "unexpected end of file";
    case Fault::Kind::kUnseenSharing:
      return "source and destination may share a storage that the tool "
             "cannot see through";
    case Fault::Kind::kStopped:
      return error_text(kErrorInterrupted);
    case Fault::Kind::kNone:
    case Fault::Kind::kSystem:
    case Fault::Kind::kSourceFailed:
    case Fault::Kind::kDestinationFailed:
    case Fault::Kind::kShortOfCount:
    case Fault::Kind::kNoBuffer:
    case Fault::Kind::kEndWanted:
      break;
  }
  return error_text(fault.code);
}

// The line of a run that a fault ended: a count above what a stream
// delivered, or buffers for `count` bytes that could not be had; else a
// copy that failed on the source's side, or on the destination's (a stop
// too), with its reason.
Outcome copy_fault_outcome(const Fault& fault, const Names& names,
                           std::int64_t count = 0) {
  switch (fault.kind) {
    case Fault::Kind::kShortOfCount:
      return ending(Status::kCountAboveSource, names, 0, count);
    case Fault::Kind::kNoBuffer:
      return ending(Status::kNoCopyBuffer, names, 0, count);
    case Fault::Kind::kSourceFailed:
    case Fault::Kind::kSourceEnded:
      return ending(Status::kSourceReadFailed, names, 0, 0, reason_of(fault));
    case Fault::Kind::kDestinationFailed:
    case Fault::Kind::kUnseenSharing:
    case Fault::Kind::kStopped:
    // Never the end of a copy: its rest goes on at the end it shares.
    case Fault::Kind::kEndWanted:
    // Every layer that makes a call names whose file it was (of_source,
    // of_destination): a fault left unnamed, or none, is a fault of the
    // code, told as the destination's since only the destination may have
    // been written.
    case Fault::Kind::kNone:
    case Fault::Kind::kSystem:
      break;
  }
  return ending(Status::kDestinationWriteFailed, names, 0, 0, reason_of(fault));
}

// Clears the way for writes of destination bytes [from, to) (volumes in
// the way on Windows, a device in use on Linux); a fault where it cannot
// be cleared, with what stands in the way told on standard error.
Fault clear_the_way(Io& io, const File& destination, std::int64_t from,
                    std::int64_t to, WayForWrites* way) {
  Obstacle obstacle = io.make_way_for_writes(destination, from, to, way);
  if (!obstacle.fault.failed()) return {};
  if (!obstacle.what.empty()) {
    Fields fields;
    fields.what = shown(obstacle.what.c_str());
    fields.reason = reason_of(obstacle.fault);
    std::string line = note_line(
        obstacle.untold ? Note::kCannotTellInUse : Note::kWouldWriteIntoInUse,
        fields);
    io.write_error(line.data(), line.size());
  }
  return obstacle.fault.of_destination();
}

// What a job of the tool works with besides its arguments: how the bytes
// move, the system and the job's control, and the progress line that
// follows it.
struct Job {
  const Tuning& tuning;
  Context copy;
  ProgressLine& progress;

  // The copy of `total` bytes (of a length not known in advance where
  // none) starts now. A copy of a block or less is over before a line
  // would show, and is not timed: a 16 B patch reads no clock.
  void start(std::optional<std::int64_t> total) const {
    if (!total || *total > static_cast<std::int64_t>(tuning.copy_block)) {
      copy.control.start(total, copy.io.now_ms());
      progress.start();
    } else {
      copy.control.start(total, std::nullopt);
    }
  }
};

// The destination's length now, where it can be told: a device's does not
// change.
std::optional<std::int64_t> length_now(Io& io, const File& destination,
                                       const Request& request) {
  if (destination.facts().kind != FileKind::kRegular) {
    return request.copy.found.length;
  }
  Result<std::int64_t> length = io.length_of(destination);
  if (length.failed()) return std::nullopt;
  return length.value;
}

// A device too small for the copy: how far the copy would reach, and how
// far the device does.
std::string beyond_device(const Request& request, std::int64_t end) {
  Fields fields = fields_of(request.names);
  fields.end = end;
  fields.size = request.copy.found.length;
  return note_line(Note::kWouldPassDeviceEnd, fields);
}

Outcome fault_outcome(const Fault& fault, const Request& request) {
  return copy_fault_outcome(fault, request.names);
}

// An append that shared the file's end: its bytes began where its first
// block landed, and other programs' bytes may lie among them.
Request landed(const Request& request, const Landing& landing,
               std::string* note) {
  Request at_end = request;
  if (landing.first >= 0) at_end.copy.offset = landing.first;
  if (landing.others > 0) {
    Fields fields = fields_of(request.names);
    fields.offset = landing.first;
    fields.end = landing.end;
    fields.others = landing.others;
    *note += note_line(Note::kOthersAppended, fields);
  }
  return at_end;
}

Outcome no_copy_buffer(const Request& request, std::int64_t size) {
  return ending(Status::kNoCopyBuffer, request.names, 0, size);
}

// The -5 line of a negative count reads as a want of memory: the note says
// what it is.
Outcome negative_count(const Request& request, std::int64_t count) {
  Outcome result = no_copy_buffer(request, count);
  Fields fields;
  fields.value = count;
  result.note = note_line(Note::kNegativeCount, fields);
  return result;
}

Outcome injected(const Request& request, std::int64_t count) {
  return ending(Status::kInjected, request.names, request.copy.offset, count);
}

// The outcome of a copy of `count` bytes that check_fits refused, with
// the sizes told where the device is too small.
Outcome refused_fit(const Fault& fault, const Request& request,
                    std::int64_t count) {
  Outcome result = fault_outcome(fault, request);
  if (fault.is(kErrorNoSpace)) {
    result.note = beyond_device(request, request.copy.offset + count);
  }
  return result;
}

// The refusal of a copy from a source with a length, as `request` asks
// (its count set), where one applies, in the order of the checks: the
// count, a negative count, the fit, what stands in the way of the writes
// (held in `way` while the copy lasts), a storage the two may share
// unseen. Where none does, the request learns how the two share bytes.
std::optional<Outcome> refusal_of(Io& io, const File& source,
                                  const File& destination, Request* request,
                                  WayForWrites* way) {
  CopyRequest& copy = request->copy;
  const std::int64_t count = *copy.count;
  if (source.facts().length < count) {
    return ending(Status::kCountAboveSource, request->names, 0, count);
  }
  // A negative count would ask for more memory than there can be.
  if (count < 0) return negative_count(*request, count);
  Fault fault = check_fits(copy.found, copy.offset, count);
  if (fault.failed()) return refused_fit(fault, *request, count);
  fault = clear_the_way(io, destination, copy.offset, copy.offset + count, way);
  if (fault.failed()) return fault_outcome(fault, *request);
  copy.sharing = shared_bytes(source, io.storage_of(source), destination,
                              io.storage_of(destination), copy.offset);
  if (copy.sharing.kind == Sharing::Kind::kUnseen) {
    return fault_outcome({Fault::Kind::kUnseenSharing, 0}, *request);
  }
  return std::nullopt;
}

// How a copy that began ended, and what standard error says of what the
// destination holds: nothing where a stream ended within its hold or its
// buffer could not be had, and nothing was written.
Outcome copy_outcome(const CopyOutcome& copy, const File& destination,
                     const Request& request, const Job& job) {
  if (copy.fault.kind == Fault::Kind::kShortOfCount ||
      copy.fault.kind == Fault::Kind::kNoBuffer) {
    return copy_fault_outcome(copy.fault, request.names,
                              request.copy.count.value_or(copy.buffer_size));
  }
  std::string note;
  const Request done = landed(request, copy.landing, &note);
  if (!copy.fault.failed()) {
    Outcome result = injected(done, copy.copied);
    result.note = note;
    return result;
  }
  // The length is asked only here: a copy that went through says nothing
  // of what the destination holds, and a 16 B patch makes no call more.
  Outcome result = fault_outcome(copy.fault, done);
  note += held_after(copy.fault, request.names, request.copy, copy,
                     length_now(job.copy.io, destination, request));
  result.note = note;
  return result;
}

// What the plan asks of the machine and of the destination beyond their
// facts, each only where a decision needs it.
Circumstances circumstances_of(const File& destination, Io& io) {
  return Circumstances(
      [&io] { return io.processors(); }, [&io] { return io.dirty_limit(); },
      [&io, &destination] { return io.room_past_end(destination); });
}

// A stream's copy (of the count, all it delivers where none) once the
// checks let it pass, and its outcome.
Outcome stream_copy_outcome(const File& source, File* destination,
                            const Request& request, const Job& job) {
  job.start(request.copy.count);
  Circumstances circumstances = circumstances_of(*destination, job.copy.io);
  CopyOutcome copy = copy_from_stream(job.copy, source, *destination,
                                      request.copy, &circumstances, job.tuning);
  return copy_outcome(copy, *destination, request, job);
}

// A source with a length: checked against the count, then copied as the
// plan for the two files says.
Outcome inject_from_file(File* source, File* destination, Request request,
                         const Job& job) {
  Io& io = job.copy.io;
  request.copy.count = request.copy.count.value_or(source->facts().length);
  WayForWrites way;
  if (std::optional<Outcome> refusal =
          refusal_of(io, *source, *destination, &request, &way)) {
    return *refusal;
  }
  if (finds_zeros_in_reads(request.copy, job.tuning)) {
    return stream_copy_outcome(*source, destination, request, job);
  }
  Circumstances circumstances = circumstances_of(*destination, io);
  FileCopy copy(job.copy, source, destination, request.copy, &circumstances,
                job.tuning);
  // Memory for the first window's plan, like the buffers', is had before
  // a byte moves.
  if (!copy.ready()) return no_copy_buffer(request, *request.copy.count);
  job.start(request.copy.count);
  return copy_outcome(copy.carry_out(), *destination, request, job);
}

// A source without a length, copied as it arrives, up to the count or to
// its end. Its append shares the end from the start: it writes as its
// producer sends, and holding the end alone would keep every other
// program's open of the file waiting on the producer.
Outcome inject_from_stream(const File& source, File* destination,
                           const Request& request, const Job& job) {
  // Whatever a stream delivers, its length is not below a negative count.
  const std::optional<std::int64_t>& count = request.copy.count;
  if (count && *count < 0) return negative_count(request, *count);
  std::int64_t end = request.copy.found.length;
  if (count) {
    Fault fault = check_fits(request.copy.found, request.copy.offset, *count);
    if (fault.failed()) return refused_fit(fault, request, *count);
    // Past the check, the copy's end is a position.
    end = request.copy.offset + *count;
  }
  WayForWrites way;
  Fault fault =
      clear_the_way(job.copy.io, *destination, request.copy.offset, end, &way);
  if (fault.failed()) return fault_outcome(fault, request);
  return stream_copy_outcome(source, destination, request, job);
}

// Takes the lock of an append, which it holds from reading the end until
// Takes the lock of an append, which it holds from reading the end until
// the file is closed, so that appends by the tool at once land one after
// another; where the system has no such locks, it goes on without, as
// dd's would. Then decides where the append goes: at positions past the
// end while the tool holds the end alone, until another program opens
// the file, where the planner lets an append from `source` hold it
// (may_hold_end_alone); else, or where others have the file open
// already, each block at the end it shares with them. The end is read
// once it is held: a program that appended and closed the file just
// before keeps its bytes. A device's end does not move: its append goes
// at the offset. The outcome of a stop while it waits for the lock.
std::optional<Outcome> take_the_end(const File& source, File* file,
                                    Request* request, const Job& job) {
  Io& io = job.copy.io;
  auto waiting = [request, &io] {
    std::string line =
        note_line(Note::kWaitingForAppend, fields_of(request->names));
    io.write_error(line.data(), line.size());
  };
  // Before the lock, which belongs to the open.
  if (file->facts().stores_late) io.open_for_appends(file);
  const File& destination = *file;
  // Where the system has no such locks, the append goes on without.
  Fault locked = io.lock_for_append(destination, waiting);
  if (locked.kind == Fault::Kind::kStopped) {
    Outcome result = fault_outcome(locked, *request);
    result.note =
        held_after(locked, request->names, request->copy, {}, std::nullopt);
    return result;
  }
  if (destination.facts().kind == FileKind::kRegular) {
    bool owned = may_hold_end_alone(source.facts(), destination.facts(),
                                    [&io] { return io.lease_break_time(); }) &&
                 io.own_end(destination);
    Result<std::int64_t> end = io.length_of(destination);
    if (!end.failed()) {
      request->copy.found.length = end.value;
    } else if (owned) {
      io.share_end(destination);
      owned = false;
    }
    request->copy.placement =
        owned ? Placement::kPastOwnedEnd : Placement::kAtSharedEnd;
  }
  request->copy.offset = request->copy.found.length;
  return std::nullopt;
}

// A device's report waits until the device has the bytes, and so do the
// bytes written before a failure or a stop.
Outcome flushed(const Outcome& result, const File& destination,
                const Request& request, const Job& job) {
  if (!may_have_written(result.status)) return result;
  if (destination.facts().kind == FileKind::kDevice) {
    job.copy.control.flushing();
  }
  Fault flush = job.copy.io.flush_device(destination);
  if (flush.failed() && result.status == Status::kInjected) {
    return fault_outcome(flush.of_destination(), request);
  }
  return result;
}

// Reads the number `text` that the argument `name` gives into `*value`,
// as strtoll does, and tells on standard error where the reading stopped
// short of its end, or where a leading 0 made it octal and so another
// number than its digits say in decimal: a typo ("8K", "0x2OOO") or a
// pasted offset ("002000" from readelf) would write at the wrong place
// without a word.
void read_argument(SystemCalls& io, const char* name, const char* text,
                   std::int64_t* value) {
  Reading reading = read_number(text, value);
  bool other_than_decimal = reading.octal && (*value >= 8 || *value <= -8);
  if (reading.whole() && !other_than_decimal) return;
  Fields fields;
  fields.argument = name;
  fields.text = shown(text);
  fields.rest = shown(reading.stopped_at);
  fields.value = *value;
  std::string line = note_line(
      reading.whole() ? Note::kNumberReadAsOctal : Note::kNumberReadInPart,
      fields);
  io.write_error(line.data(), line.size());
}

// Tells on standard error where an offset below -1 (`text`) put the copy:
// at the end, as -1 does, where a user of tail -c or of Python's negative
// indexes would expect the last bytes overwritten.
void tell_end_taken(SystemCalls& io, const char* text,
                    const CopyRequest& copy) {
  Fields fields;
  fields.text = shown(text);
  fields.offset = copy.offset;
  std::string line = note_line(Note::kNegativeOffset, fields);
  io.write_error(line.data(), line.size());
}

// Everything between opening the files and closing them: the numbers, the
// two range checks, the buffer and the copy.
Outcome inject_open_files(File* source, File* destination, const Names& names,
                          const char* offset_text, const char* count_text,
                          const Job& job) {
  Request request{names, {}};
  request.copy.source = source->facts();
  request.copy.found = destination->facts();
  read_argument(job.copy.io, "offset", offset_text, &request.copy.offset);
  if (request.copy.offset < 0) {
    const std::int64_t asked = request.copy.offset;
    if (std::optional<Outcome> stop =
            take_the_end(*source, destination, &request, job)) {
      return *stop;
    }
    if (asked < -1) tell_end_taken(job.copy.io, offset_text, request.copy);
  }
  if (count_text != nullptr) {
    std::int64_t count = 0;
    read_argument(job.copy.io, "count", count_text, &count);
    request.copy.count = count;
  }
  // The offset check needs nothing of the source, so it comes before a
  // stream is read.
  if (request.copy.found.length < request.copy.offset) {
    return ending(Status::kOffsetBehindEnd, names, request.copy.offset);
  }
  Outcome result = source->facts().kind == FileKind::kStream
                       ? inject_from_stream(*source, destination, request, job)
                       : inject_from_file(source, destination, request, job);
  return flushed(result, *destination, request, job);
}

// Tells on standard error why a file could not be opened; the line on
// standard output stays as it is.
void tell_why_not_opened(SystemCalls& io, const std::string& name,
                         const char* purpose, const Fault& fault) {
  Fields fields;
  fields.file = name;
  fields.purpose = purpose;
  fields.reason = reason_of(fault);
  std::string line = note_line(Note::kCannotOpen, fields);
  io.write_error(line.data(), line.size());
}

// Whether the offset `offset_text` gives is a position, not an append.
bool writes_at_offset(const char* offset_text) {
  std::int64_t offset = 0;
  read_number(offset_text, &offset);
  return offset >= 0;
}

// Opens both files and copies; the files stay open for the caller to close.
Outcome open_and_inject(File* source, File* destination, const Names& names,
                        const char* offset_text, const char* count_text,
                        const Job& job) {
  if (Fault fault = job.copy.io.open_for_reading(names.source_path, source);
      fault.failed()) {
    tell_why_not_opened(job.copy.io, names.source, "reading", fault);
    return ending(Status::kSourceNotOpened, names);
  }
  if (Fault fault =
          job.copy.io.open_for_update(names.destination_path, destination);
      fault.failed()) {
    tell_why_not_opened(job.copy.io, names.destination, "writing", fault);
    return ending(Status::kDestinationNotOpened, names);
  }
  // An append-only file is open for appends only: a copy at an offset
  // into it is refused as an open for that would have been, before
  // anything is said of the numbers.
  if (destination->facts().append_only && writes_at_offset(offset_text)) {
    tell_why_not_opened(job.copy.io, names.destination, "writing",
                        Fault::system(kErrorAppendOnly));
    return ending(Status::kDestinationNotOpened, names);
  }
  Outcome result{Status::kInjected, "", ""};
  try {
    result = inject_open_files(source, destination, names, offset_text,
                               count_text, job);
  } catch (const std::bad_alloc&) {
    // Memory ran out once the copy had begun (the first window's plan is
    // had before it, and is -5): the run still ends with its line, which
    // needs little.
    result = copy_fault_outcome(destination_fault(kErrorNoMemory), names);
  }
  job.progress.end();
  job.copy.io.write_error(result.note.data(), result.note.size());
  return result;
}

}  // namespace

std::string report_not_written(const Fault& fault) {
  Fields fields;
  fields.reason = reason_of(fault);
  return note_line(Note::kReportNotWritten, fields);
}

namespace {

// Tells on standard error what a script that sends standard output away
// would miss: a refusal or a failure, where standard error is another
// file, and a report that standard output did not take.
void tell_beside_the_line(Io& io, const Outcome& result,
                          const Fault& reported) {
  std::string told;
  if (result.status != Status::kInjected &&
      (reported.failed() || !io.output_is_error())) {
    told = refused_note(result.line);
  }
  if (reported.failed()) told += report_not_written(reported);
  io.write_error(told.data(), told.size());
}

}  // namespace

int inject_file(const char* source_file, const char* destination_file,
                const char* offset_text, const char* count_text,
                const Tuning& tuning, CopyControl& control, Io& io) {
  const Names names{source_file, destination_file};
  ProgressLine progress(control, io);
  const Job job{tuning, {io, control}, progress};
  File source;
  File destination;
  Outcome result = open_and_inject(&source, &destination, names, offset_text,
                                   count_text, job);
  // Once both are open, the line comes after they are closed, so that it
  // can say whether closing went well; a source alone is closed after it.
  if (destination.handle != -1) {
    // A source that fails to close has given all its bytes: only the
    // destination's close can fail the copy.
    static_cast<void>(io.close(&source));
    Fault closed = io.close(&destination);
    if (closed.failed() && result.status == Status::kInjected) {
      result = copy_fault_outcome(closed.of_destination(), names);
    }
  }
  Fault reported = io.write_output(result.line);
  tell_beside_the_line(io, result, reported);
  return static_cast<int>(result.status);
}

}  // namespace byteput
