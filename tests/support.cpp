#include "support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "tool.h"

namespace byteput_test {

namespace {

// The start of every run's output as a pattern; the version comes from the
// build, its dots taken as they are.
std::string header_pattern() {
  const std::string version =
      std::regex_replace(BYTEPUT_VERSION, std::regex("\\."), "\\.");
  return "\nBYTEPUT " + version +
         "\nCompiled by GCC [^\n]+ at [0-2][0-9]:[0-5][0-9]:"
         "[0-6][0-9], [A-Z][a-z][a-z] [ 1-3][0-9] [0-9]{4}\n\n";
}

}  // namespace

const char kUsage[] =
    "Syntax: BYTEPUT source_file, destination_file, offset (Bytes), [count "
    "(Bytes)]\n"
    "Inject source file at given offset of destination file. If count is "
    "omitted\n"
    "whole source file will be injected (destination_file will be resized if "
    "needed)\n"
    "If offset is negative, EOF of destination_file will be used instead.\n"
    "Hexa-numbers with \"0x\" prefix are allowed.\n";

std::string injected_line(std::int64_t count, std::int64_t offset) {
  return std::to_string(count) +
         " B has been injected from source file at offset " +
         std::to_string(offset) + " of destination file\n";
}

std::string body_of(const std::string& output) {
  static const std::regex header("^" + header_pattern());
  std::smatch match;
  if (!std::regex_search(output, match, header)) return "<no header>" + output;
  return match.suffix();
}

std::string notes_beside(const std::string& output, const std::string& errors) {
  static const std::string kErrorOpening = "BYTEPUT ERROR: ";
  std::string last = output.substr(0, output.find_last_not_of("\r\n") + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  if (last.rfind(kErrorOpening, 0) != 0) return errors;
  const std::string repeat = "byteput: " + last.substr(kErrorOpening.size());
  std::string notes = errors;
  while (!notes.empty() && (notes.back() == '\n' || notes.back() == '\r')) {
    notes.pop_back();
  }
  // Where the last line begins: 0 where it is the one.
  std::size_t last_begins = notes.find_last_of('\n') + 1;
  if (notes.substr(last_begins) != repeat) {
    return errors + "<the refusal is not repeated on standard error>\n";
  }
  return errors.substr(0, last_begins);
}

std::string read_descriptor(int fd) {
  std::string bytes;
  char block[4096];
  for (;;) {
    auto got = ::read(fd, block, sizeof block);
    if (got <= 0) break;
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return bytes;
}

namespace {

// What a standard descriptor of this process receives from now until
// end(), in a file of the current folder.
class Capture {
 public:
  Capture(int fd, const char* name)
      : fd_(fd),
        name_(name),
        saved_(::dup(fd)),
        file_(std::fopen(name, "w+b")) {
    ::dup2(::fileno(file_), fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { end(); }

  std::string end() {
    if (file_ == nullptr) return {};
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::lseek(::fileno(file_), 0, SEEK_SET);
    std::string bytes = read_descriptor(::fileno(file_));
    std::fclose(file_);
    file_ = nullptr;
    std::remove(name_);
    // Inside the process the descriptors may or may not be in text mode;
    // the program's own runs check the line ends strictly.
    return std::regex_replace(bytes, std::regex("\r\n"), "\n");
  }

 private:
  int fd_;
  const char* name_;
  int saved_;
  std::FILE* file_;
};

}  // namespace

ToolRun run_in_process(const std::vector<std::string>& arguments,
                       const byteput::Tuning& tuning) {
  byteput::CopyControl control;
  byteput::SystemIo io(control);
  return run_in_process(arguments, tuning, control, io);
}

ToolRun run_in_process(const std::vector<std::string>& arguments,
                       const byteput::Tuning& tuning,
                       byteput::CopyControl& control, byteput::Io& io) {
  std::vector<const char*> argv{"byteput"};
  std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                 [](const std::string& argument) { return argument.c_str(); });
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  // In the current folder, which is the test's own: the runtimes' tmpfile
  // names can clash between test processes running side by side.
  Capture output(1, ".standard-output");
  Capture errors(2, ".standard-error");
  ToolRun run;
  run.status =
      exit_status(byteput::run_tool(static_cast<int>(arguments.size() + 1),
                                    argv.data(), control, io, tuning));
  std::fflush(stdout);
  run.output = output.end();
  run.errors = errors.end();
  return run;
}

// Names are UTF-8; on Windows the path then reaches the system in UTF-16.
std::string read_file(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::u8path(path),
                    std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned test_seed() {
  if (const char* given = std::getenv("BYTEPUT_TEST_SEED")) {
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  return static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count());
}

void put_one_partition(std::string* bytes, std::uint32_t first,
                       std::uint32_t sectors) {
  char entry[16] = {};
  entry[4] = '\x83';  // Linux
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<char>(first >> (8 * i) & 0xff);
    entry[12 + i] = static_cast<char>(sectors >> (8 * i) & 0xff);
  }
  bytes->replace(446, 16, entry, 16);
  bytes->replace(510, 2, "\x55\xaa", 2);
}

std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  std::generate(bytes.begin(), bytes.end(),
                [&random] { return static_cast<char>(random()); });
  return bytes;
}

ScratchFolder::ScratchFolder() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937 random(seed());
  // A name nobody else holds: create_directory fails on one that exists.
  for (;;) {
    std::filesystem::path folder =
        base / ("byteput-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder)) {
      path_ = folder.string();
      break;
    }
  }
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchFolder::~ScratchFolder() {
  std::filesystem::current_path(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace byteput_test
