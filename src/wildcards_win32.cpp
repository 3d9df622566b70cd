// Windows leaves wildcards to each program: this asks the C runtime's
// start-up code to expand * and ? in the arguments before main sees them.
extern "C" {
int _dowildcard = -1;
}
