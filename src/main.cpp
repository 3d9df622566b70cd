/*
 * Hands the command line to run_tool and exits with its result.
 */
#include "tool.h"

int main(int argc, char** argv) { return byteput::run_tool(argc, argv); }
