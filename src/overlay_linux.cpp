#include "overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace byteput {
namespace {

constexpr long kOverlayfs = 0x794C7630;

// A field of the mount table as it names a path: blanks, commas, colons
// and backslashes written as \ooo.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::strspn(field.c_str() + i + 1, "01234567") >= 3) {
      text.push_back(static_cast<char>(
          std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
      i += 3;
    } else if (field[i] == '\\' && i + 1 < field.size()) {
      // The overlay writes a colon within a layer's name as "\:".
      text.push_back(field[++i]);
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// `text` cut at each `separator` that no backslash escapes.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      parts.back() += text.substr(i, 2);
      ++i;
    } else if (text[i] == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(text[i]);
    }
  }
  return parts;
}

// An overlay mount as the mount table tells it: where it is mounted, the
// folder of its own that is mounted there, and its layers, upper first.
// With metacopy=on, a file whose metadata alone was changed through the
// mount (chmod, chown) is copied up without its data, which stays in a
// lower layer: the upper file says so in an attribute of the overlay's
// (`attributes`: "trusted.overlay.", or "user.overlay." with userxattr).
// The table shows metacopy=on only where the module's default is off, and
// the overlay refuses to open a file with such an attribute where
// metacopy is off: the attribute tells, whatever the table shows.
struct OverlayMount {
  std::string point;
  std::string root;
  std::vector<std::string> layers;
  std::string attributes = "trusted.overlay.";
};

// Where `full`, an absolute path without links, lies within the folder
// `point`: the rest of it, from its "/" on ("" for the folder itself);
// none where it lies elsewhere.
std::optional<std::string> inside_of(const std::string& full,
                                     const std::string& point) {
  std::string folder = point == "/" ? "" : point;
  if (full.compare(0, folder.size(), folder) != 0 ||
      (full.size() > folder.size() && full[folder.size()] != '/')) {
    return std::nullopt;
  }
  return full.substr(folder.size());
}

// The overlay mount of device `device` that the absolute path `full` lies
// under, where the mount table has one: an overlay mounted, or bound, in
// several places has a line for each.
// A line of the table: ID, parent, major:minor, root, mount point,
// options, optional fields, "-", type, source, the filesystem's options.
std::optional<OverlayMount> overlay_mount(dev_t device,
                                          const std::string& full) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> table(
      std::fopen("/proc/self/mountinfo", "re"), std::fclose);
  if (!table) return std::nullopt;
  std::vector<char> text(1 << 16);
  while (std::fgets(text.data(), static_cast<int>(text.size()), table.get())) {
    std::string line = text.data();
    line.erase(std::min(line.find('\n'), line.size()));
    std::vector<std::string> fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (fields.size() < 5 || fields.end() - dash < 4 || dash[1] != "overlay" ||
        std::sscanf(fields[2].c_str(), "%u:%u", &major_number, &minor_number) !=
            2 ||
        makedev(major_number, minor_number) != device ||
        !inside_of(full, unescaped(fields[4]))) {
      continue;
    }
    OverlayMount mount{unescaped(fields[4]), unescaped(fields[3]), {}};
    std::vector<std::string> lowers;
    for (const std::string& option : split(dash[3], ',')) {
      if (option.rfind("upperdir=", 0) == 0) {
        mount.layers.insert(mount.layers.begin(), unescaped(option.substr(9)));
      } else if (option.rfind("lowerdir=", 0) == 0) {
        for (const std::string& layer : split(option.substr(9), ':')) {
          if (!layer.empty()) lowers.push_back(unescaped(layer));
        }
      } else if (option.rfind("lowerdir+=", 0) == 0) {
        lowers.push_back(unescaped(option.substr(10)));
      } else if (option == "userxattr") {
        mount.attributes = "user.overlay.";
      }
    }
    mount.layers.insert(mount.layers.end(), lowers.begin(), lowers.end());
    return mount;
  }
  return std::nullopt;
}

// Whether the file of `mount` in a layer at `path` (`status`) holds its
// data (true), or its metadata alone while the data lies in a lower
// layer (false), under the name `*inside`, or the one that the file
// redirects to where it was renamed through the mount (from the layer's
// root where it begins with "/", else in the same folder), which it then
// puts into `*inside`. None where the tool cannot tell: the attribute of
// an upper file that holds its metadata alone is "trusted." (but with
// userxattr), which only the administrator sees, so that where it is not
// there a file counts as holding its data only where it has some.
std::optional<bool> holds_data(const std::string& path,
                               const struct stat& status,
                               const OverlayMount& mount, std::string* inside) {
  if (status.st_size == 0) return true;
  std::string metacopy = mount.attributes + "metacopy";
  if (::getxattr(path.c_str(), metacopy.c_str(), nullptr, 0) >= 0) {
    std::string redirect = mount.attributes + "redirect";
    std::vector<char> name(4096);
    ssize_t length =
        ::getxattr(path.c_str(), redirect.c_str(), name.data(), name.size());
    if (length < 0 && errno == ENODATA) return false;
    if (length < 0) return std::nullopt;
    std::string to(name.data(), static_cast<std::size_t>(length));
    if (to.empty()) return std::nullopt;
    *inside =
        to[0] == '/' ? to : inside->substr(0, inside->rfind('/') + 1) + to;
    return false;
  }
  if (errno != ENODATA) return std::nullopt;
  if (mount.attributes.rfind("user.", 0) == 0) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  off_t data = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  if (data < 0) return std::nullopt;
  return true;
}

// The identity of the real file beneath `full`, an absolute path on
// `mount`: the first layer, upper first, that holds a file under the same
// name, and holds its data. None where a layer that would have to be
// looked at cannot be reached.
std::optional<FileIdentity> real_file(const std::string& full,
                                      const OverlayMount& mount) {
  std::string root = mount.root == "/" ? "" : mount.root;
  std::string inside = root + inside_of(full, mount.point).value_or("");
  for (const std::string& layer : mount.layers) {
    struct stat status {};
    if (::lstat((layer + inside).c_str(), &status) == 0) {
      if (!S_ISREG(status.st_mode)) return std::nullopt;
      std::optional<bool> data =
          holds_data(layer + inside, status, mount, &inside);
      if (!data) return std::nullopt;
      if (*data) return FileIdentity{false, status.st_dev, 0, status.st_ino};
      continue;
    }
    if (::stat(layer.c_str(), &status) != 0) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void look_beneath_overlay(const std::string& path, Storage* storage) {
  struct statfs filesystem {};
  struct stat status {};
  if (::statfs(path.c_str(), &filesystem) != 0 ||
      filesystem.f_type != kOverlayfs || ::stat(path.c_str(), &status) != 0) {
    return;
  }
  storage->layered = true;
  std::unique_ptr<char, void (*)(void*)> resolved(
      ::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return;
  std::optional<OverlayMount> mount =
      overlay_mount(status.st_dev, resolved.get());
  if (mount) storage->real = real_file(resolved.get(), *mount);
}

}  // namespace byteput
