#include "tool.h"

#include <string>

#include "inject.h"
#include "messages.h"

namespace byteput {
namespace {

// The compiler fills these in; with SOURCE_DATE_EPOCH set, time and date
// are that moment's, so that a build can be repeated byte for byte.
constexpr char kCompilerVersion[] = __VERSION__;
constexpr char kBuildTime[] = __TIME__;
constexpr char kBuildDate[] = __DATE__;

constexpr char kUsage[] =
    "Syntax: BYTEPUT source_file, destination_file, offset (Bytes), [count "
    "(Bytes)]\n"
    "Inject source file at given offset of destination file. If count is "
    "omitted\n"
    "whole source file will be injected (destination_file will be resized if "
    "needed)\n"
    "If offset is negative, EOF of destination_file will be used instead.\n"
    "Hexa-numbers with \"0x\" prefix are allowed.\n";

// Tells on standard error how many arguments a run with the wrong count
// had: the usage ends it with status 0, which a script or a Makefile whose
// variable came out empty would take for a copy. None for no arguments
// at all, which asks for the usage.
void tell_argument_count(SystemCalls& io, int given) {
  if (given == 0) return;
  Fields fields;
  fields.text =
      std::to_string(given) + (given == 1 ? " argument" : " arguments");
  std::string line = note_line(Note::kWrongArgumentCount, fields);
  io.write_error(line.data(), line.size());
}

}  // namespace

int run_tool(int argc, const char* const* argv, CopyControl& control, Io& io,
             const Tuning& tuning) {
  // What the banner's write met, the line after it meets too, and that
  // one is told.
  static_cast<void>(io.write_output(
      std::string("\nBYTEPUT " BYTEPUT_VERSION "\n") + "Compiled by GCC " +
      kCompilerVersion + " at " + kBuildTime + ", " + kBuildDate + "\n\n"));
  if (argc != 4 && argc != 5) {
    Fault usage = io.write_output(kUsage);
    tell_argument_count(io, argc - 1);
    if (usage.failed()) {
      std::string line = report_not_written(usage);
      io.write_error(line.data(), line.size());
    }
    return 0;
  }
  return inject_file(argv[1], argv[2], argv[3], argc == 5 ? argv[4] : nullptr,
                     tuning, control, io);
}

}  // namespace byteput
