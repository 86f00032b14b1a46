// Runs a program under test as a child process in its own process group, with
// its standard output and standard error captured through separate pipes.
// POSIX only: the tests always run on Linux, also when the program under test
// is a Windows executable started through a Wine wrapper.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace blackbox {

using std::chrono::milliseconds;

// What wait_for_exit reports while the child is still running.
constexpr int STILL_RUNNING = -1;

// One started program. Not copyable: it owns the pipes and the process group.
// Its destructor ends the group and reaps the child, so that a test that fails
// half-way leaves no process behind.
struct child_process {
    pid_t pid = -1;  // also the id of the child's process group
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::string stdout_partial;       // stdout bytes after the last complete line
    std::vector<std::string> lines;   // every complete stdout line so far, without "\n" or "\r\n"
    size_t next_line = 0;             // index in `lines` of the line that read_line returns next
    std::string stderr_text;          // everything read from standard error so far
    int exit_status = STILL_RUNNING;  // set once the child has ended, see wait_for_exit
    bool reaped = false;
    rusage usage{};  // the child's own resource use, filled when end_process reaps it

    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();
};

// Splits a command prefix such as "/path/wine-run /path/server.exe" at runs of
// whitespace. Quoting is not supported: paths must not contain spaces.
std::vector<std::string> split_command(const std::string& command);

// Returns the value of the environment variable, or "" when it is not set.
std::string command_from_environment(const char* name);

// Whether the command in the environment variable runs a Windows program
// under Wine: the wrapper and the .exe, two words where a native program is one.
bool runs_under_wine(const char* name);

// Starts `command` (split as above) followed by `arguments`, with stdin from
// /dev/null, in a new process group. Returns false when the child could not be
// created; a program that cannot be executed shows as exit status 127 with a
// line on its standard error.
bool start_process(child_process& child, const std::string& command,
                   const std::vector<std::string>& arguments);

// As start_process, with every descriptor number from 3 up to `highest`
// open in the program when it starts, as a careless parent may leave them:
// the test's own descriptors are passed on, and /dev/null fills the rest.
// Its limit on descriptors leaves room for 64 more (when the hard limit
// allows). Below 3, `highest` takes none: start_process. False when the
// child could not be created.
bool start_process_with_descriptors_taken(child_process& child, const std::string& command,
                                          const std::vector<std::string>& arguments, int highest);

// What a service manager passes to a program that it starts with sockets
// of its own: the sockets become descriptors 3, 4 ... of the program, and
// LISTEN_FDS and LISTEN_PID tell it so; LISTEN_FDNAMES names them, and
// NOTIFY_SOCKET is where the program may tell the manager things (a stored
// descriptor among them). Those two are set only when not empty.
struct passed_sockets {
    std::vector<int> fds;            // the test's descriptors, in the order passed
    std::string listen_fds;          // LISTEN_FDS: usually the count of fds
    bool for_this_program = true;    // LISTEN_PID: the program's pid, or its parent's
    std::string fd_names = {};       // LISTEN_FDNAMES: one name a descriptor, joined by ":"
    std::string notify_socket = {};  // NOTIFY_SOCKET: a path, or "@" and an abstract name
};

// As start_process, with `passed` given to the program. False when the child
// could not be created.
bool start_process_with_sockets(child_process& child, const std::string& command,
                                const passed_sockets& passed);

// Returns the next stdout line in order (a trailing "\r" stripped) in `line`.
// False when no complete line arrives within the time-out or stdout has ended.
bool read_line(child_process& child, std::string& line, milliseconds timeout);

// Reads lines until one equals `wanted`; the lines before it are consumed too
// (they stay in child.lines). False when none matches within the time-out.
bool wait_for_line(child_process& child, const std::string& wanted, milliseconds timeout);

// As wait_for_line, for the first line that matches `pattern` as a whole;
// that line is stored in `matched` when it is not null.
bool wait_for_line_matching(child_process& child, const std::regex& pattern, milliseconds timeout,
                            std::string* matched = nullptr);

// Waits for the child to end, reading its output meanwhile, and returns its
// exit code, 128 plus the signal number when a signal ended it, or
// STILL_RUNNING when it is still running at the time-out. Once it has ended,
// all its output is in child.lines (plus a last unterminated line, if any) and
// child.stderr_text. The child is not reaped: end_process does that.
int wait_for_exit(child_process& child, milliseconds timeout);

// Takes in whatever the child has written so far, without waiting. A child
// that prints much while the test is busy must be read now and then, or it
// blocks on its full output pipe.
void take_output(child_process& child);

// Returns the stdout lines not yet returned by read_line or the waits, and
// marks them as read.
std::vector<std::string> unread_lines(child_process& child);

// Counts the lines from index `from` on that match `pattern` as a whole.
size_t count_matching(const std::vector<std::string>& lines, const std::regex& pattern,
                      size_t from = 0);

// Sends `signal_number` to the child's process group, while the child is not reaped.
void signal_process(child_process& child, int signal_number);

// The state letter of a process, as /proc shows it ('S' asleep, 'T' stopped,
// 'R' running ...), or '?' when it is not known.
char process_state(pid_t pid);

// True when every process of the child's group is stopped (by SIGSTOP, also
// under a tracer such as strace): from then on, whatever reaches its sockets
// waits there until SIGCONT.
bool process_group_stopped(const child_process& child);

// CPU time (user and system) of every process in the child's group, in
// seconds: the program itself, or a Wine wrapper with the program it runs.
double process_group_cpu_seconds(const child_process& child);

// Returns the lowest descriptor number that a process has free, from /proc:
// the one that its next socket or connection gets. -1 when unknown.
int lowest_free_descriptor(pid_t pid);

// How often the process has gone to sleep and woken up again (its main
// thread's voluntary context switches, from /proc), or -1 when unknown: a
// program that waits once per event wakes about as often as events come.
long voluntary_context_switches(pid_t pid);

// Kills the child's process group, reaps the child (filling child.usage) and
// closes the pipes. Does nothing more on a child already ended this way.
void end_process(child_process& child);

// Calls `condition` until it returns true, about every 10 ms, for at most the
// time-out. For states that raise no event, such as the kernel's socket tables.
bool wait_until(const std::function<bool()>& condition, milliseconds timeout);

// Shows the captured output, for failure messages.
std::string describe_output(const child_process& child);

// Shows the child's last lines and its standard error, for failure messages
// about a child that may print thousands of lines.
std::string describe_recent(const child_process& child);

}  // namespace blackbox
