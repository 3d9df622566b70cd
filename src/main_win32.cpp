// The entry on Windows.
#include "tool.h"

// Windows leaves wildcards to each program: this asks the C runtime's
// start-up code to expand * and ? in the arguments before main sees them.
extern "C" {
int _dowildcard = -1;
}

int main(int argc, char** argv) { return byteput::run_tool(argc, argv); }
