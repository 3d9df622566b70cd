// What the tests share: a scratch folder, files as strings, and running the
// tool, either as the built program or inside the test process. Starting
// the program is per platform: process_posix.cpp, process_win32.cpp.
#ifndef BYTEPUT_TESTS_SUPPORT_H_
#define BYTEPUT_TESTS_SUPPORT_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control.h"
#include "file_io.h"
#include "tuning.h"

namespace byteput_test {

// What a run of the tool showed its user.
struct ToolRun {
  // What it printed on standard output, each line ending in "\n". On
  // Windows every line must end in CR LF, and its CR is taken away here.
  std::string output;
  int status = 0;  // the exit status, as the caller of the program sees it
  // What it wrote on standard error, for a run inside this process.
  std::string errors;
};

// The exit status that the caller of the program sees for a status that
// the tool returns: its low 8 bits on POSIX, all of it on Windows.
int exit_status(int tool_status);

// The notes that standard error holds beside the line that ends `output`:
// `errors` without the repeat of a refusal's or failure's line that ends
// them (standard error is another file than standard output in a test).
// Where that repeat is missing, a line that says so ends them instead.
std::string notes_beside(const std::string& output, const std::string& errors);

// The output after the header, or "<no header>..." when the header is not
// exactly as the tool prints it.
std::string body_of(const std::string& output);

// The system's code for a read that the device failed, as the fake gives
// it for a read it fails: EIO, or ERROR_READ_FAULT on Windows.
extern const int kReadFault;

// The report of a copy of `count` bytes at `offset`.
std::string injected_line(std::int64_t count, std::int64_t offset);

// The five usage lines.
extern const char kUsage[];

// Runs the built program with `arguments` in folder `folder`.
ToolRun run_program(const std::vector<std::string>& arguments,
                    const std::string& folder);

// The bytes exactly as the program printed them, CR and all.
ToolRun run_program_raw(const std::vector<std::string>& arguments,
                        const std::string& folder);

// POSIX only: runs the built program with `input` as its standard input.
ToolRun run_program_with_input(const std::vector<std::string>& arguments,
                               const std::string& folder, int input);

// POSIX only: runs `command` with bash in `folder`; the command names the
// built program "$1".
ToolRun run_in_shell(const std::string& command, const std::string& folder);

// POSIX only: runs `command` with the system's shell, in the current
// folder; its status as std::system gives it.
int shell(const std::string& command);

// POSIX only: unmounts `folder`, lazily where the mount is still busy.
void unmount(const std::string& folder);

// POSIX only: the bytes allocated to the file at `path`; -1 where it
// cannot be told.
std::int64_t allocated_bytes(const std::string& path);

// POSIX only: what `command` printed on its first line, without the line
// end.
std::string first_line_of(const std::string& command);

// POSIX only: a loop device over a file, detached when it goes out of
// scope; its name is empty where the machine has no loop devices.
class LoopDevice {
 public:
  // `options` go to losetup, such as "--sector-size 4096" or "-r".
  explicit LoopDevice(const std::string& image, const std::string& options = "")
      : name_(first_line_of("losetup --find --show " + options + " " + image +
                            " 2>/dev/null")) {}
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() {
    if (!name_.empty()) shell("losetup -d " + name_);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Runs the tool's entry inside this process, in the current folder, with
// `tuning`: through the system, or through `io` (a fake) followed by
// `control`.
ToolRun run_in_process(const std::vector<std::string>& arguments,
                       const byteput::Tuning& tuning = byteput::Tuning{});
ToolRun run_in_process(const std::vector<std::string>& arguments,
                       const byteput::Tuning& tuning,
                       byteput::CopyControl& control, byteput::Io& io);

// Everything left to read from a descriptor.
std::string read_descriptor(int fd);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A seed for a randomized test: BYTEPUT_TEST_SEED when set, else the
// clock's. The test prints it, so that a failure can be run again.
unsigned test_seed();

// `size` bytes that repeat only after a long stretch, from `seed`.
std::string pattern(std::size_t size, unsigned seed);

// Gives the disk image `bytes` a partition table of one Linux partition,
// `sectors` of 512 B from sector `first` on, and the boot signature.
void put_one_partition(std::string* bytes, std::uint32_t first,
                       std::uint32_t sectors);

// Names each instance of a table of cases by its `name`.
struct NameOf {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
    return param.param.name;
  }
};

// Prints a case of a table by its `name`, where a test shows its
// parameter. A file's own tables take it into their namespace
// (`using byteput_test::operator<<;`), where the printer looks.
template <class Param, class = decltype(Param::name)>
std::ostream& operator<<(std::ostream& out, const Param& param) {
  return out << param.name;
}

// A fresh folder, the current folder while it lives, removed with all it
// holds afterwards.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace byteput_test

#endif  // BYTEPUT_TESTS_SUPPORT_H_
