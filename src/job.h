// The names of one run's files, as received and as its lines show them,
// and what the arguments ask of the copy once the numbers are read.
#ifndef BYTEPUT_JOB_H_
#define BYTEPUT_JOB_H_

#include <string>

#include "messages.h"
#include "plan.h"

namespace byteput {

// The names of both files, as received and as shown.
struct Names {
  const char* source_path;
  const char* destination_path;
  std::string source = shown(source_path);
  std::string destination = shown(destination_path);
};

// The names of a run's files, as its lines show them.
inline Fields fields_of(const Names& names) {
  Fields fields;
  fields.source = names.source;
  fields.destination = names.destination;
  return fields;
}

// What the arguments ask for, once the numbers have been read: the copy
// (its destination as the copy finds it: as it opened, with the end that
// an append found once it held it), between the files of `names`.
struct Request {
  const Names& names;
  CopyRequest copy;
};

}  // namespace byteput

#endif  // BYTEPUT_JOB_H_
