// Files of an overlay mount (overlayfs) show the bytes of a real file in
// one of the mount's layers: in its upper folder once the file has been
// changed through the mount (copied up), in a lower folder before. The
// overlay reports an identity of its own, so a file's overlay name and
// its real name must be matched through the layers that the mount table
// names.
#ifndef BYTEPUT_OVERLAY_H_
#define BYTEPUT_OVERLAY_H_

#include <string>

#include "facts.h"

namespace byteput {

// Where the file at `path` lies on an overlay mount, marks `storage`
// layered, and gives it the identity of the real file beneath, where the
// layers can be reached; nothing where `path` is on no overlay mount.
void look_beneath_overlay(const std::string& path, Storage* storage);

}  // namespace byteput

#endif  // BYTEPUT_OVERLAY_H_
