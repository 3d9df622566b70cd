#include "messages.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace byteput {
namespace {

// Every place a line may have for a field to fill, in the order filled()
// fills them.
constexpr const char* kPlaces[] = {
    "{source}", "{destination}", "{file}",  "{purpose}", "{reason}",
    "{what}",   "{argument}",    "{text}",  "{rest}",    "{event}",
    "{parts}",  "{old}",         "{zeros}", "{length}",  "{offset}",
    "{count}",  "{from}",        "{end}",   "{size}",    "{others}",
    "{value}"};

// Whether `text` begins with `start`.
constexpr bool opens_with(const char* text, const char* start) {
  for (; *start != '\0'; ++text, ++start) {
    if (*text != *start) return false;
  }
  return true;
}

// Whether every "{" in `line` opens a place of kPlaces: a misspelled one
// ("{destinaton}") would be printed as it stands.
constexpr bool places_known(const char* line) {
  for (; *line != '\0'; ++line) {
    if (*line != '{') continue;
    bool known = false;
    for (const char* place : kPlaces) known = known || opens_with(line, place);
    if (!known) return false;
  }
  return true;
}

// Each ending's status, whether the destination may have been written by
// then, and its line; in the order of the statuses, 0 down to -7.
struct Ending {
  Status status;
  // Depends on the status alone, not on what the run did: false for -1 to -5, true for 0, -6 and
  // -7.
  bool wrote;
  const char* line;
};

constexpr Ending kEndings[] = {
    {Status::kInjected, true,
     "{count} B has been injected from source file at offset {offset} of "
     "destination file"},
    {Status::kSourceNotOpened, false,
     "BYTEPUT ERROR: source file {source} not exist (or read error)"},
    {Status::kDestinationNotOpened, false,
     "BYTEPUT ERROR: destination file {destination} not exist (or read "
     "error)"},
    {Status::kOffsetBehindEnd, false,
     "BYTEPUT ERROR: given offset ({offset} B) is behind EOF of "
     "{destination}"},
    {Status::kCountAboveSource, false,
     "BYTEPUT ERROR: given count ({count} B) is greater than size of "
     "{source}"},
    {Status::kNoCopyBuffer, false,
     "BYTEPUT ERROR: cannot allocate {count} B for copy buffer"},
    {Status::kSourceReadFailed, true,
     "BYTEPUT ERROR: cannot read source file {source} ({reason})"},
    {Status::kDestinationWriteFailed, true,
     "BYTEPUT ERROR: cannot write destination file {destination} "
     "({reason})"},
};

// Entry i must carry status -i, as kCountAboveSource, -4, stands at index 4; ending_of relies on
// it.
constexpr bool endings_in_order() {
  for (std::size_t i = 0; i < std::size(kEndings); ++i) {
    if (static_cast<int>(kEndings[i].status) != -static_cast<int>(i)) {
      return false;
    }
  }
  return true;
}
// The order check walks only the entries present, so a table that lost its last one would still
// pass it; this count catches that.
static_assert(std::size(kEndings) == 8, "every status has its line");
static_assert(endings_in_order(), "the lines go in the order of the statuses");

struct NoteText {
  Note note;
  const char* line;
};

constexpr NoteText kNotes[] = {
    {Note::kCannotOpen, "byteput: cannot open {file} for {purpose}: {reason}"},
    {Note::kWouldPassDeviceEnd,
     "byteput: the copy would end at byte {end} of {destination}, whose size "
     "is {size} B; nothing was written"},
    {Note::kWouldWriteIntoInUse,
     "byteput: the copy would write into {what}; nothing was written"},
    {Note::kCannotTellInUse,
     "byteput: cannot tell whether the copy would write into a device in "
     "use: {what}: {reason}; nothing was written"},
    {Note::kWaitingForAppend,
     "byteput: waiting for another append to {destination}"},
    {Note::kOthersAppended,
     "byteput: other programs appended to {destination} meanwhile: the "
     "copy's bytes lie between offset {offset} and {end}, with {others} B of "
     "theirs among them"},
    {Note::kNothingWritten,
     "byteput: {event}; nothing was written to {destination}"},
    {Note::kHoldsFirst,
     "byteput: {event}; {destination} holds the first {count} B of the copy "
     "from offset {offset} on{old}{length}"},
    {Note::kHoldsParts,
     "byteput: {event}; of bytes {offset} to {end} of {destination}, {parts} "
     "hold the copy and the rest may still hold their old bytes{zeros}"
     "{length}"},
    {Note::kConfirmedNone,
     "byteput: its filesystem confirmed none of the copy; {destination} "
     "holds its old bytes"},
    {Note::kConfirmedHoldsFirst,
     "byteput: {destination} holds the first {count} B of the copy from "
     "offset {offset} on, as far as its filesystem confirmed them, and its "
     "old bytes elsewhere"},
    {Note::kUnconfirmedNone,
     "byteput: its filesystem confirmed none of the copy; bytes {from} to "
     "{end} of {destination} may hold the copy's bytes or others, and it "
     "holds its old bytes elsewhere{length}"},
    {Note::kUnconfirmedAfterFirst,
     "byteput: {destination} holds the first {count} B of the copy from "
     "offset {offset} on, as far as its filesystem confirmed them; bytes "
     "{from} to {end} may hold more of the copy's bytes or others, and it "
     "holds its old bytes elsewhere{length}"},
    {Note::kDeviceConfirmedNone,
     "byteput: the device confirmed none of the copy; bytes {from} to {end} "
     "of {destination} may hold the copy's bytes or others, and it holds "
     "its old bytes elsewhere"},
    {Note::kDeviceConfirmedFirst,
     "byteput: {destination} holds the first {count} B of the copy from "
     "offset {offset} on, as far as the device confirmed them; bytes {from} "
     "to {end} may hold more of the copy's bytes or others, and it holds its "
     "old bytes elsewhere"},
    {Note::kNumberReadInPart,
     "byteput: {argument} '{text}' read as {value}: reading stopped at "
     "'{rest}'"},
    {Note::kNumberReadAsOctal,
     "byteput: {argument} '{text}' read as octal: {value}"},
    {Note::kWrongArgumentCount,
     "byteput: {text} given where 3 or 4 are expected; nothing was copied"},
    {Note::kNegativeOffset,
     "byteput: offset '{text}' is negative: the source goes at the end, "
     "offset {offset}"},
    {Note::kNegativeCount,
     "byteput: count {value} is negative: no copy has that size; nothing "
     "was copied"},
    {Note::kRefused, "byteput: {text}"},
    {Note::kReportNotWritten,
     "byteput: the report could not be written to standard output: "
     "{reason}"},
};

constexpr bool notes_in_order() {
  for (std::size_t i = 0; i < std::size(kNotes); ++i) {
    if (static_cast<std::size_t>(kNotes[i].note) != i) return false;
  }
  return true;
}
static_assert(std::size(kNotes) == static_cast<std::size_t>(Note::kCount),
              "every note has its line");
static_assert(notes_in_order(), "the lines go in the order of the notes");

// std::all_of is constexpr only from C++20 on.
constexpr bool places_all_known() {
  bool known = true;
  for (const Ending& ending : kEndings)
    known = known && places_known(ending.line);
  for (const NoteText& note : kNotes) known = known && places_known(note.line);
  return known;
}
static_assert(places_all_known(), "every place in a line is one filled");

// The parts of a note that depend on what happened: {event}, {old} and
// {length}.
constexpr char kStopped[] = "stopped";
constexpr char kFailed[] = "the copy failed";
constexpr char kOldBytesElsewhere[] = ", and its old bytes elsewhere";

// {zeros}: ", or zeros from byte 1048576 on".
std::string zeros_text(const Fields& fields) {
  if (!fields.zeros_from) return "";
  return ", or zeros from byte " + std::to_string(*fields.zeros_from) + " on";
}

// {length}: "; it is now 1048576 B long".
std::string length_text(const Fields& fields) {
  // An empty text lets the line end right after the word before the place.
  if (!fields.grew) return "";
  return "; it is now " + std::to_string(fields.size) + " B long";
}

// {parts}: "bytes 0 to 9, 20 to 29 and 40 to 49".
std::string parts_text(const Fields& fields) {
  // Runs for every line, even one without {parts}, so an empty list must be harmless here.
  std::string text = "bytes ";
  for (std::size_t i = 0; i < fields.parts.size(); ++i) {
    // With three spans, i = 1 adds a comma and i = 2, the last, adds "and"; two spans get only the
    // "and".
    if (i > 0) text += i + 1 == fields.parts.size() ? " and " : ", ";
    text += std::to_string(fields.parts[i].first) + " to " +
            std::to_string(fields.parts[i].second);
  }
  return text;
}

// `text` with each place filled from `fields`, and a line end. One pass
// over the text: a name that holds a place's name stays as it is.
std::string filled(const char* text, const Fields& fields) {
  // In the order of kPlaces.
  const std::string values[] = {fields.source,
                                fields.destination,
                                fields.file,
                                fields.purpose,
                                fields.reason,
                                fields.what,
                                fields.argument,
                                fields.text,
                                fields.rest,
                                fields.stopped ? kStopped : kFailed,
                                parts_text(fields),
                                fields.old_bytes ? kOldBytesElsewhere : "",
                                zeros_text(fields),
                                length_text(fields),
                                std::to_string(fields.offset),
                                std::to_string(fields.count),
                                std::to_string(fields.from),
                                std::to_string(fields.end),
                                std::to_string(fields.size),
                                std::to_string(fields.others),
                                std::to_string(fields.value)};
  static_assert(std::size(values) == std::size(kPlaces),
                "every place has its value");
  std::string line;
  for (const char* at = text; *at != '\0';) {
    const auto* place =
        std::find_if(std::begin(kPlaces), std::end(kPlaces),
                     [at](const char* name) { return opens_with(at, name); });
    if (place == std::end(kPlaces)) {
      line.push_back(*at++);
      continue;
    }
    line += values[place - std::begin(kPlaces)];
    at += std::strlen(*place);
  }
  return line + "\n";
}

// The sign is turned before the conversion to an unsigned index: -6 becomes 6, where converting
// first would give a huge number. Only Status's own enumerators are valid here.
const Ending& ending_of(Status status) {
  return kEndings[static_cast<std::size_t>(-static_cast<int>(status))];
}

}  // namespace

std::string ending_line(Status status, const Fields& fields) {
  return filled(ending_of(status).line, fields);
}

bool may_have_written(Status status) { return ending_of(status).wrote; }

std::string note_line(Note note, const Fields& fields) {
  return filled(kNotes[static_cast<std::size_t>(note)].line, fields);
}

namespace {

// The length of the valid UTF-8 sequence that `text` opens with: 1 to 4,
// or 0 where it opens with no such sequence (a stray continuation byte,
// an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_length(const unsigned char* text) {
  unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, [low, high]
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text[1] < low || text[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return length;
}

// Whether the valid sequence at `text`, `length` bytes long, is a control
// character: C0, DEL, or C1 (U+0080 to U+009F).
bool is_control(const unsigned char* text, std::size_t length) {
  if (length == 1) return text[0] < 0x20 || text[0] == 0x7F;
  return length == 2 && text[0] == 0xC2 && text[1] <= 0x9F;
}

}  // namespace

std::string shown(const char* text) {
  std::string name;
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  while (*at != '\0') {
    std::size_t length = utf8_length(at);
    if (length == 0 || is_control(at, length)) {
      name.push_back('?');
      at += length == 0 ? 1 : length;
      continue;
    }
    name.append(reinterpret_cast<const char*>(at), length);
    at += length;
  }
  return name;
}

// "byteput: " and the line past its "BYTEPUT ERROR: ", as a note says it.
std::string refused_note(const std::string& line) {
  constexpr char kErrorOpening[] = "BYTEPUT ERROR: ";
  std::string_view text(line);
  if (text.rfind(kErrorOpening, 0) == 0) {
    text.remove_prefix(std::size(kErrorOpening) - 1);
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Fields fields;
  fields.text = std::string(text);
  return note_line(Note::kRefused, fields);
}

}  // namespace byteput
