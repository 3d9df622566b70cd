// A running copy and the person who started it: how far it has come, told
// on standard error when asked (SIGUSR1) or, on a terminal, as a line kept
// up to date; and a stop that they ask for (Ctrl-C, SIGTERM, SIGHUP, or
// closing the console), which every mover heeds at its next block.
#ifndef BYTEPUT_PROGRESS_H_
#define BYTEPUT_PROGRESS_H_

#include <cstddef>
#include <cstdint>

namespace byteput {

// Asks the copy to stop. Safe in a signal handler.
void request_stop();
bool stop_requested();

// The copy of `total` bytes (negative when a stream's length is unknown)
// starts now. On a terminal, a line shows how far it has come once it has
// run for a second, until end_progress.
void start_progress(std::int64_t total);

// `bytes` more have arrived at the destination.
void add_progress(std::int64_t bytes);

// The bytes that have arrived so far.
std::int64_t progress_done();

// The bytes have all been written, and the tool waits for the device to
// hold them.
void progress_flushing();

// Ends the terminal's line: where it was shown, a summary line takes its
// place.
void end_progress();

// Writes one line on standard error: the bytes so far, of how many, the
// rate, the time left. Safe in a signal handler.
void report_progress();

// How far a copy has come.
struct ProgressFigures {
  std::int64_t done = 0;
  std::int64_t total = -1;      // negative when unknown
  std::int64_t elapsed_ms = 0;  // since the copy started
  bool flushing = false;
};

// Writes the progress line for `figures` into `text` (without a line end)
// and returns its length; writes no more than `size` bytes. Where `width`
// is not 0, the line leaves that many columns' last one free: the figures
// that matter least go first (the rate, then the total), and what still
// does not fit is cut. Needs no memory and no lock, for a signal
// handler's sake.
std::size_t progress_line(const ProgressFigures& figures, std::size_t width,
                          char* text, std::size_t size);

// The line left in the progress line's place once the copy ends: what was
// written, in how long, at what rate; fitted as progress_line is.
std::size_t summary_line(const ProgressFigures& figures, std::size_t width,
                         char* text, std::size_t size);

}  // namespace byteput

#endif  // BYTEPUT_PROGRESS_H_
