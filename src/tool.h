// The tool's entry: banner, argument-count rule, usage text.
#ifndef BYTEPUT_TOOL_H_
#define BYTEPUT_TOOL_H_

#include "control.h"
#include "file_io.h"
#include "tuning.h"

namespace byteput {

// Runs the tool on the argument vector that main received and returns its
// exit status: 0 for a copy and for the usage text, negative for a refusal.
// The copy goes through `io`, followed by `control`.
int run_tool(int argc, const char* const* argv, CopyControl& control, Io& io,
             const Tuning& tuning = Tuning{});

}  // namespace byteput

#endif  // BYTEPUT_TOOL_H_
