#include "storage.h"

#include <algorithm>

namespace byteput {
namespace {

bool lies_on(const Storage& upper, const FileIdentity& lower) {
  return std::find(upper.beneath.begin(), upper.beneath.end(), lower) !=
         upper.beneath.end();
}

bool share_a_device(const Storage& a, const Storage& b) {
  return std::any_of(
      a.beneath.begin(), a.beneath.end(),
      [&](const FileIdentity& below) { return lies_on(b, below); });
}

// Whether two files are one file under two identities: an overlay file
// and the real file beneath it. Where one lies on an overlay and the tool
// cannot tell its real file, it may be the other, unless both are names
// on the one overlay, which tells its files apart. Taking two files for
// one costs only speed, since the same-file plan is right for two files
// as well.
bool maybe_one_file(const Storage& a, const Storage& b) {
  if (a.base.device || b.base.device) return false;
  if (a.real.value_or(a.base) == b.real.value_or(b.base)) return true;
  bool one_overlay = a.layered && b.layered && a.base.volume == b.base.volume;
  bool untold = (a.layered && !a.real) || (b.layered && !b.real);
  return untold && !one_overlay;
}

}  // namespace

Sharing sharing_of(const Storage& source, const Storage& destination,
                   std::int64_t offset) {
  Sharing sharing;
  if (source.base == destination.base || maybe_one_file(source, destination)) {
    sharing.kind = Sharing::Kind::kOne;
    sharing.shift = destination.start + offset - source.start;
  } else if (lies_on(source, destination.base) ||
             lies_on(destination, source.base) ||
             share_a_device(source, destination)) {
    sharing.kind = Sharing::Kind::kUnseen;
  }
  return sharing;
}

Sharing shared_bytes(const File& source, const Storage& source_storage,
                     const File& destination,
                     const Storage& destination_storage, std::int64_t offset) {
  Sharing sharing = sharing_of(source_storage, destination_storage, offset);
  sharing.two_names =
      sharing.kind == Sharing::Kind::kOne &&
      !(source.facts().identity == destination.facts().identity);
  return sharing;
}

bool in_the_way(const std::vector<DiskExtent>& extents, std::uint64_t disk,
                std::int64_t from, std::int64_t to) {
  return std::any_of(
      extents.begin(), extents.end(), [&](const DiskExtent& extent) {
        return extent.disk == disk && from < to &&
               from < extent.start + extent.length && extent.start < to;
      });
}

}  // namespace byteput
