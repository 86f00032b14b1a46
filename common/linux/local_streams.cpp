#include "common/local_streams.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Marks our end of a command's pipe: not passed to the command, and never
// blocking, so that a command that does not read cannot stop the program.
void make_own_end(int descriptor)
{
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL, 0) | O_NONBLOCK);
}

// Standard output when it is a pipe, opened again as a descriptor of our own
// that never blocks; -1 when it is not.
int own_standard_output = -1;

}  // namespace

int open_standard_streams(local_streams& streams)
{
    streams.input = STDIN_FILENO;
    streams.output = STDOUT_FILENO;
    streams.writer = nullptr;
    // Standard output is blocking and may be shared with other processes, so
    // it stays as it is. A pipe opened again through /proc is a description
    // of its own: writes to it that never block take what fits and say how
    // much, with no query of the pipe's free space before each.
    struct stat status;
    if (::fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
        own_standard_output = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own_standard_output >= 0) streams.output = own_standard_output;
    }
    return 0;
}

int start_command(const char* command, local_streams& streams)
{
    int to_command[2];
    int from_command[2];
    if (::pipe(to_command) != 0) return -1;
    if (::pipe(from_command) != 0) {
        ::close(to_command[0]);
        ::close(to_command[1]);
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(to_command[0]);
        ::close(to_command[1]);
        ::close(from_command[0]);
        ::close(from_command[1]);
        return -1;
    }
    if (child == 0) {
        ::dup2(to_command[0], STDIN_FILENO);
        ::dup2(from_command[1], STDOUT_FILENO);
        // The path and every other socket of the program stay with it.
        for (int descriptor = STDERR_FILENO + 1; descriptor < FD_SETSIZE; ++descriptor)
            ::close(descriptor);
        // The program ignores SIGPIPE, and an ignored signal stays ignored
        // across exec: a command that writes to a closed pipe must end as
        // commands do.
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_command[0]);
    ::close(from_command[1]);
    make_own_end(to_command[1]);
    make_own_end(from_command[0]);
    streams.input = from_command[0];
    streams.output = to_command[1];
    streams.writer = nullptr;
    return 0;
}

int read_local(SOCKET input, char* buffer, int length)
{
    const ssize_t got = ::read(input, buffer, static_cast<size_t>(length));
    return got < 0 ? -1 : static_cast<int>(got);
}

namespace {

// Standard output as it was found at its first write.
enum class output_kind { unknown, file, pipe, other };
output_kind standard_output_kind = output_kind::unknown;
int standard_output_pipe_size = 0;

// The most that a write to standard output takes now without blocking; 0
// when nothing fits. Standard output is blocking and may be shared with
// other processes, so it stays as it is. A regular file never blocks. A pipe
// takes what its size and the bytes queued in it leave free, less a page for
// the partly filled one at each end; anything else, and a pipe nearly full,
// takes PIPE_BUF bytes once poll finds it writable.
int unblocked_length(int output, int length)
{
    if (standard_output_kind == output_kind::unknown) {
        struct stat status;
        standard_output_kind = output_kind::other;
        if (::fstat(output, &status) == 0 && S_ISREG(status.st_mode))
            standard_output_kind = output_kind::file;
        if (::fstat(output, &status) == 0 && S_ISFIFO(status.st_mode)) {
            standard_output_pipe_size = ::fcntl(output, F_GETPIPE_SZ);
            if (standard_output_pipe_size > 0) standard_output_kind = output_kind::pipe;
        }
    }
    if (standard_output_kind == output_kind::file) return length;
    int queued = 0;
    if (standard_output_kind == output_kind::pipe && ::ioctl(output, FIONREAD, &queued) == 0) {
        const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
        const int room = ((standard_output_pipe_size - queued) / page - 2) * page;
        if (room >= PIPE_BUF) return length < room ? length : room;
    }
    pollfd writable = {output, POLLOUT, 0};
    if (::poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) return 0;
    return length < PIPE_BUF ? length : PIPE_BUF;
}

}  // namespace

int write_local(SOCKET output, const char* buffer, int length)
{
    if (output == STDOUT_FILENO) length = unblocked_length(output, length);
    if (length == 0) return 0;
    const ssize_t written = ::write(output, buffer, static_cast<size_t>(length));
    if (written < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<int>(written);
}

void end_local_output(local_streams& streams)
{
    if (streams.output == INVALID_SOCKET) return;
    if (streams.output == streams.input) {
        ::shutdown(streams.output, SHUT_WR);
    } else if (streams.output == STDOUT_FILENO || streams.output == own_standard_output) {
        if (streams.output == own_standard_output) ::close(own_standard_output);
        own_standard_output = -1;
        // /dev/null takes the number's place, so that no later descriptor
        // gets number 1 and is taken for standard output.
        const int null_device = ::open("/dev/null", O_WRONLY);
        if (null_device >= 0) {
            ::dup2(null_device, STDOUT_FILENO);
            ::close(null_device);
        } else {
            ::close(STDOUT_FILENO);
        }
    } else {
        net::closesocket(streams.output);
    }
    streams.output = INVALID_SOCKET;
}

void finish_local_output(local_streams&) {}

void keep_from_commands(SOCKET s) { ::fcntl(s, F_SETFD, FD_CLOEXEC); }
