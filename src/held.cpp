#include "held.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "messages.h"

namespace byteput {
namespace {

bool stopped(const Fault& fault) { return fault.kind == Fault::Kind::kStopped; }

// What a copy that a stop or a failure ended has left in the destination:
// it meant to write bytes [start, end), and its bytes arrived at
// `arrived`; the destination is `length` bytes long now, where that could
// be told (`length_known`).
struct Left {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<Extent> arrived;
  std::int64_t length = 0;
  bool length_known = true;
  // Bytes of other programs' appends among the copy's, at a shared end.
  std::int64_t others = 0;
  // How far the copy made the destination past its old end: all of it the
  // copy's, holes too, unless `arrived` names the parts it grew it in.
  std::int64_t reach = 0;
  bool grew_in_parts = false;
};

// The spans of the destination that hold the copy: where its bytes
// arrived, and all that the copy grew it by past the end it had (what a
// fault did not cut back is the copy's, holes too) up to its reach,
// within the copy's bytes that the destination still has.
std::vector<Extent> spans_holding(const Left& left, std::int64_t old_end) {
  std::int64_t end = std::min(left.end, left.length);
  std::vector<Extent> spans;
  auto add = [&spans](std::int64_t from, std::int64_t to) {
    if (from >= to) return;
    if (!spans.empty() && spans.back().end >= from) {
      spans.back().end = std::max(spans.back().end, to);
    } else {
      spans.push_back({from, to});
    }
  };
  std::int64_t grown = std::max(left.start, old_end);
  std::int64_t grown_end = std::min(end, left.reach);
  bool grown_added = left.grew_in_parts;
  for (const Extent& span : left.arrived) {
    if (!grown_added && span.start >= grown) {
      add(grown, grown_end);
      grown_added = true;
    }
    add(std::max(span.start, left.start), std::min(span.end, end));
  }
  if (!grown_added) add(grown, grown_end);
  return spans;
}

// What a copy that went first byte first into a filesystem that stores
// writes late holds after a failure: what a flush confirmed, and where it
// wrote more that its filesystem did not confirm and the file still has
// (a cut back did not take it, or it lies within the old length), bytes
// that may hold the copy's or others.
std::string held_as_confirmed(const Names& names, const CopyRequest& request,
                              const Left& left, const Confirmed& confirmed) {
  Fields fields = fields_of(names);
  fields.offset = request.offset;
  fields.count = confirmed.up_to - request.offset;
  fields.from = confirmed.up_to;
  std::int64_t unsure_end = left.length_known
                                ? std::min(confirmed.written, left.length)
                                : confirmed.written;
  fields.end = unsure_end - 1;
  fields.grew = left.length_known && left.length > request.found.length;
  fields.size = left.length;
  bool unsure = unsure_end > confirmed.up_to;
  // A device confirms a block once it was written back: the bytes after
  // the last one confirmed are those written since.
  if (request.found.kind == FileKind::kDevice) {
    return note_line(fields.count <= 0 ? Note::kDeviceConfirmedNone
                                       : Note::kDeviceConfirmedFirst,
                     fields);
  }
  if (fields.count <= 0) {
    return note_line(unsure ? Note::kUnconfirmedNone : Note::kConfirmedNone,
                     fields);
  }
  return note_line(
      unsure ? Note::kUnconfirmedAfterFirst : Note::kConfirmedHoldsFirst,
      fields);
}

// Whether the destination keeps bytes it had before the copy, outside
// `spans`.
bool keeps_old_bytes(const std::vector<Extent>& spans, std::int64_t old_end,
                     std::int64_t length) {
  std::int64_t old = std::min(old_end, length);
  for (const Extent& span : spans) {
    old -= std::max<std::int64_t>(
        0, std::min(span.end, old_end) - std::max<std::int64_t>(span.start, 0));
  }
  return old > 0;
}

// The note itself, from what the copy left.
std::string held_in(const Fault& fault, const Names& names,
                    const CopyRequest& request, const Left& left,
                    const std::optional<Confirmed>& confirmed) {
  if (confirmed && !stopped(fault)) {
    return held_as_confirmed(names, request, left, *confirmed);
  }
  Left kept = left;
  if (confirmed) kept.arrived = {{left.start, confirmed->up_to}};
  std::int64_t old_end = request.found.length;
  std::vector<Extent> spans = spans_holding(kept, old_end);
  Fields fields = fields_of(names);
  fields.stopped = stopped(fault);
  fields.offset = kept.start;
  fields.old_bytes = keeps_old_bytes(spans, old_end, kept.length);
  fields.grew = kept.length > old_end;
  fields.size = kept.length;
  if (spans.empty()) return note_line(Note::kNothingWritten, fields);
  if (spans.size() == 1 && spans.front().start == kept.start) {
    fields.count = spans.front().end - kept.start - kept.others;
    return note_line(Note::kHoldsFirst, fields);
  }
  // A file that grew in parts holds the copy's bytes only up to its
  // reach: others may have appended from there.
  fields.end = std::min(kept.end, kept.length) - 1;
  if (kept.grew_in_parts) fields.end = std::min(fields.end, kept.reach - 1);
  for (const Extent& span : spans) {
    fields.parts.emplace_back(span.start, span.end - 1);
  }
  // What no part of the copy holds past the old end is a hole, where
  // nothing could cut the file back.
  if (kept.grew_in_parts && fields.grew) {
    fields.zeros_from = std::max(old_end, kept.start);
  }
  return note_line(Note::kHoldsParts, fields);
}

// What a copy of `count` bytes left: where an append that shared the end
// landed, else where its bytes arrived and how far it made the file.
Left left_by(const CopyOutcome& outcome, const CopyRequest& request,
             std::optional<std::int64_t> length) {
  const Landing& landing = outcome.landing;
  std::int64_t count = request.count.value_or(INT64_MAX - request.offset);
  Left left;
  left.length = length.value_or(request.found.length);
  left.length_known = length.has_value();
  if (landing.first >= 0) {
    left.start = landing.first;
    left.end = landing.end;
    left.arrived = {{landing.first, landing.end}};
    left.others = landing.others;
    left.reach = landing.end;
    return left;
  }
  left.start = request.offset;
  left.end =
      count > INT64_MAX - request.offset ? INT64_MAX : request.offset + count;
  left.arrived = outcome.arrived;
  left.reach = outcome.reach;
  left.grew_in_parts = outcome.grew_in_parts;
  return left;
}

}  // namespace

std::string held_after(const Fault& fault, const Names& names,
                       const CopyRequest& request, const CopyOutcome& outcome,
                       std::optional<std::int64_t> length) {
  if (!fault.failed()) return "";
  return held_in(fault, names, request, left_by(outcome, request, length),
                 outcome.confirmed);
}

}  // namespace byteput
