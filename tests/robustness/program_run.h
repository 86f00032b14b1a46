// Runs a program under test as a child process whose standard output and
// standard error go to files, so that a program that prints a line for every
// datagram never blocks on a full pipe while the test is busy sending.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace robustness {

using std::chrono::milliseconds;

constexpr int STILL_RUNNING = -1;

// One started program. Its destructor kills it and removes its files, so that
// a test that fails half-way leaves nothing behind.
struct program_run {
    pid_t pid = -1;
    std::string folder;  // holds stdout.txt and stderr.txt
    long stdout_offset = 0;
    std::string partial_line;
    std::vector<std::string> lines;  // every complete stdout line so far, without "\n"
    size_t next_line = 0;            // index of the first line that next_lines has not returned
    int exit_status = STILL_RUNNING;

    program_run() = default;
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;
    ~program_run();
};

// Starts `path` with `arguments`, stdin from /dev/null, output to files in a
// new temporary folder. False when the folder or the process cannot be made.
bool start_program(program_run& run, const std::string& path,
                   const std::vector<std::string>& arguments);

// Returns the complete stdout lines printed since the last call.
std::vector<std::string> next_lines(program_run& run);

// Reads lines until one starts with `prefix` and returns it in `line`. The
// lines before it are returned in `skipped` when that is not null. False when
// no such line comes within the time-out.
bool wait_for_line(program_run& run, const std::string& prefix, milliseconds timeout,
                   std::string& line, std::vector<std::string>* skipped = nullptr);

// True while the program runs; records its exit status once it has ended.
bool is_running(program_run& run);

// Waits for the program to end and returns its exit code (128 plus the signal
// number for a signal), or STILL_RUNNING at the time-out.
int wait_for_exit(program_run& run, milliseconds timeout);

// Everything the program wrote to standard error so far.
std::string stderr_text(const program_run& run);

// The inodes of the sockets that the program holds open now.
std::vector<unsigned long> socket_inodes(const program_run& run);

// Shows the last stdout lines and the stderr text, for failure messages.
std::string describe(program_run& run);

}  // namespace robustness
