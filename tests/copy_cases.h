// The cases that every way of running the tool must pass alike: the
// program itself and each way of copying inside the process.
#ifndef BYTEPUT_TESTS_COPY_CASES_H_
#define BYTEPUT_TESTS_COPY_CASES_H_

#include <ostream>
#include <string>
#include <vector>

#include "tuning.h"

namespace byteput_test {

// Every case starts with source "s" holding kSource, destination "d"
// holding kDestination and an empty folder "dir".
extern const char kSource[];
extern const char kDestination[];

struct CopyCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string line;  // what the tool prints after its header
  int status;        // what inject_file returns
  std::string destination_after;
};

const std::vector<CopyCase>& copy_cases();

// Makes the files a case starts with in the current folder.
void make_case_files();

struct ToolRun;

// Checks what a run of the case printed, its status and the files after it.
void expect_outcome(const CopyCase& c, const ToolRun& result);

inline std::ostream& operator<<(std::ostream& out, const CopyCase& c) {
  return out << c.name;
}

// A way of copying that the tests ask of the tool.
struct Method {
  const char* name;
  byteput::Tuning tuning;
};

const std::vector<Method>& copy_methods();

inline std::ostream& operator<<(std::ostream& out, const Method& m) {
  return out << m.name;
}

}  // namespace byteput_test

#endif  // BYTEPUT_TESTS_COPY_CASES_H_
