#include "child_process.h"

#include "deadline.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace blackbox {

namespace {

void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves every complete line of the stdout buffer into child.lines.
void split_lines(child_process& child)
{
    size_t end = 0;
    while ((end = child.stdout_partial.find('\n')) != std::string::npos) {
        std::string line = child.stdout_partial.substr(0, end);
        // Wine writes its console lines with CRLF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        child.lines.push_back(line);
        child.stdout_partial.erase(0, end + 1);
    }
}

// Reads what one pipe holds now into `text`; closes it at its end.
void read_available(int& fd, std::string& text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_fd(fd);  // end of the stream, or an error that ends it
        return;
    }
}

// Waits up to `timeout_ms` for output on either pipe and reads all of it.
void pump_output(child_process& child, int timeout_ms)
{
    pollfd fds[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
    // With both pipes closed poll only waits, which keeps callers from spinning.
    if (::poll(fds, 2, timeout_ms) <= 0) return;
    if (child.stdout_fd >= 0 && fds[0].revents != 0)
        read_available(child.stdout_fd, child.stdout_partial);
    if (child.stderr_fd >= 0 && fds[1].revents != 0)
        read_available(child.stderr_fd, child.stderr_text);
    split_lines(child);
}

// Records the exit status once the child has ended, without reaping it: a
// zombie keeps its pid, so its process group id cannot be reused meanwhile.
bool has_ended(child_process& child)
{
    if (child.exit_status != STILL_RUNNING) return true;
    if (child.pid <= 0) return false;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    if (info.si_pid != child.pid) return false;
    child.exit_status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
}

}  // namespace

child_process::~child_process() { end_process(*this); }

std::vector<std::string> split_command(const std::string& command)
{
    std::vector<std::string> words;
    std::istringstream stream(command);
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

std::string command_from_environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool runs_under_wine(const char* name)
{
    return split_command(command_from_environment(name)).size() > 1;
}

namespace {

// Writes `value` in decimal into `text` (room for 24 characters), with
// async-signal-safe code only.
void write_decimal(long value, char* text)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 23);
    while (count > 0) *text++ = digits[--count];
    *text = '\0';
}

// Where the passed descriptors wait in the child while 3, 4 ... are filled,
// above any number that the test itself uses.
constexpr int PASSED_STAGING_DESCRIPTOR = 900;

// start_process, with descriptors 3 to `taken_up_to` open in the program
// when taken_up_to is 3 or more, and the sockets of `passed` when it is
// not null.
bool start_child(child_process& child, const std::string& command,
                 const std::vector<std::string>& arguments, int taken_up_to,
                 const passed_sockets* passed = nullptr)
{
    // The variables are written in the child, where its pid is known; their
    // room is made here, since the child may not allocate.
    std::string listen_fds_variable;
    char listen_pid_variable[40] = "LISTEN_PID=";
    std::string fd_names_variable;
    std::string notify_socket_variable;
    if (passed != nullptr) {
        listen_fds_variable = "LISTEN_FDS=" + passed->listen_fds;
        fd_names_variable = "LISTEN_FDNAMES=" + passed->fd_names;
        notify_socket_variable = "NOTIFY_SOCKET=" + passed->notify_socket;
    }
    const pid_t parent = ::getpid();

    std::vector<std::string> words = split_command(command);
    words.insert(words.end(), arguments.begin(), arguments.end());
    if (words.empty()) return false;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    int stdout_pipe[2];
    int stderr_pipe[2];
    if (::pipe2(stdout_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(stderr_pipe, O_CLOEXEC) != 0) {
        ::close(stdout_pipe[0]);
        ::close(stdout_pipe[1]);
        return false;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        ::dup2(stdout_pipe[1], 1);
        ::dup2(stderr_pipe[1], 2);
        if (passed != nullptr) {
            const int count = static_cast<int>(passed->fds.size());
            for (int i = 0; i < count; ++i)
                ::dup2(passed->fds[static_cast<size_t>(i)], PASSED_STAGING_DESCRIPTOR + i);
            for (int i = 0; i < count; ++i) {
                ::dup2(PASSED_STAGING_DESCRIPTOR + i, 3 + i);
                ::close(PASSED_STAGING_DESCRIPTOR + i);
            }
            write_decimal(passed->for_this_program ? ::getpid() : parent,
                          listen_pid_variable + sizeof "LISTEN_PID=" - 1);
            ::putenv(&listen_fds_variable[0]);
            ::putenv(listen_pid_variable);
            if (!passed->fd_names.empty()) ::putenv(&fd_names_variable[0]);
            if (!passed->notify_socket.empty()) ::putenv(&notify_socket_variable[0]);
        }
        if (taken_up_to >= 3) {
            rlimit limit;
            if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
                const rlim_t wanted = static_cast<rlim_t>(taken_up_to) + 64;
                if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
                    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted
                                         ? wanted
                                         : limit.rlim_max;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            // Kept open across the exec, and the gaps filled.
            for (int fd = 3; fd <= taken_up_to; ++fd) {
                if (::fcntl(fd, F_SETFD, 0) == 0) continue;
                if (::open("/dev/null", O_RDONLY) < 0) break;
            }
        }
        ::execvp(argv[0], argv.data());
        const char message[] = "cannot execute the program under test\n";
        ssize_t ignored = ::write(2, message, sizeof message - 1);
        (void)ignored;
        ::_exit(127);
    }
    ::close(stdout_pipe[1]);
    ::close(stderr_pipe[1]);
    if (pid < 0) {
        ::close(stdout_pipe[0]);
        ::close(stderr_pipe[0]);
        return false;
    }
    // Also here, so the group exists before this returns, whichever runs first.
    ::setpgid(pid, pid);
    child.pid = pid;
    child.stdout_fd = stdout_pipe[0];
    child.stderr_fd = stderr_pipe[0];
    ::fcntl(child.stdout_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(child.stderr_fd, F_SETFL, O_NONBLOCK);
    return true;
}

}  // namespace

bool start_process(child_process& child, const std::string& command,
                   const std::vector<std::string>& arguments)
{
    return start_child(child, command, arguments, -1);
}

bool start_process_with_descriptors_taken(child_process& child, const std::string& command,
                                          const std::vector<std::string>& arguments, int highest)
{
    return start_child(child, command, arguments, highest);
}

bool start_process_with_sockets(child_process& child, const std::string& command,
                                const passed_sockets& passed)
{
    return start_child(child, command, {}, -1, &passed);
}

bool read_line(child_process& child, std::string& line, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (child.next_line < child.lines.size()) {
            line = child.lines[child.next_line++];
            return true;
        }
        if (child.stdout_fd < 0) return false;
        const int left = milliseconds_left(deadline);
        if (left == 0) return false;
        pump_output(child, left);
    }
}

bool wait_for_line_matching(child_process& child, const std::regex& pattern, milliseconds timeout,
                            std::string* matched)
{
    const auto deadline = clock_type::now() + timeout;
    std::string line;
    while (read_line(child, line, milliseconds(milliseconds_left(deadline)))) {
        if (std::regex_match(line, pattern)) {
            if (matched != nullptr) *matched = line;
            return true;
        }
    }
    return false;
}

bool wait_for_line(child_process& child, const std::string& wanted, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    std::string line;
    while (read_line(child, line, milliseconds(milliseconds_left(deadline)))) {
        if (line == wanted) return true;
    }
    return false;
}

int wait_for_exit(child_process& child, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (has_ended(child)) {
            // Everything the child wrote before it ended is in the pipes now.
            if (child.stdout_fd >= 0) read_available(child.stdout_fd, child.stdout_partial);
            if (child.stderr_fd >= 0) read_available(child.stderr_fd, child.stderr_text);
            split_lines(child);
            if (!child.stdout_partial.empty()) {
                child.lines.push_back(child.stdout_partial);
                child.stdout_partial.clear();
            }
            return child.exit_status;
        }
        const int left = milliseconds_left(deadline);
        if (left == 0) return STILL_RUNNING;
        // Ending raises no event on the pipes when something else holds them
        // open, so look at the child again at least every 10 ms.
        pump_output(child, left < 10 ? left : 10);
    }
}

void take_output(child_process& child) { pump_output(child, 0); }

std::vector<std::string> unread_lines(child_process& child)
{
    std::vector<std::string> unread(child.lines.begin() + static_cast<long>(child.next_line),
                                    child.lines.end());
    child.next_line = child.lines.size();
    return unread;
}

size_t count_matching(const std::vector<std::string>& lines, const std::regex& pattern, size_t from)
{
    size_t count = 0;
    for (size_t i = from; i < lines.size(); ++i)
        if (std::regex_match(lines[i], pattern)) ++count;
    return count;
}

void signal_process(child_process& child, int signal_number)
{
    if (child.pid > 0 && !child.reaped) ::kill(-child.pid, signal_number);
}

namespace {

// What /proc/<pid>/stat shows of a process.
struct process_stat {
    char state = '?';
    int group = 0;
    unsigned long long user_ticks = 0;
    unsigned long long system_ticks = 0;
};

bool read_process_stat(const std::string& pid, process_stat& found)
{
    std::FILE* stat = std::fopen(("/proc/" + pid + "/stat").c_str(), "r");
    if (stat == nullptr) return false;
    // The command name in parentheses may hold spaces: read past its last ')'.
    // Then come the state (field 3), parent, process group (5), ... user
    // time (14) and system time (15).
    char text[1024] = "";
    const size_t length = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[length] = '\0';
    const char* after_name = std::strrchr(text, ')');
    return after_name != nullptr &&
           std::sscanf(after_name + 1, " %c %*d %d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                       &found.state, &found.group, &found.user_ticks, &found.system_ticks) == 4;
}

// Returns what /proc shows of every process in the group.
std::vector<process_stat> group_members(pid_t group)
{
    std::vector<process_stat> members;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return members;
    while (const dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        process_stat member;
        if (read_process_stat(entry->d_name, member) && member.group == group)
            members.push_back(member);
    }
    ::closedir(processes);
    return members;
}

}  // namespace

char process_state(pid_t pid)
{
    process_stat found;
    return read_process_stat(std::to_string(pid), found) ? found.state : '?';
}

bool process_group_stopped(const child_process& child)
{
    if (child.pid <= 0 || child.reaped) return false;
    const std::vector<process_stat> members = group_members(child.pid);
    for (const process_stat& member : members)
        // 't': stopped under a tracer (strace), which also holds it.
        if (member.state != 'T' && member.state != 't' && member.state != 'Z') return false;
    return !members.empty();
}

double process_group_cpu_seconds(const child_process& child)
{
    if (child.pid <= 0 || child.reaped) return 0;
    const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double seconds = 0;
    for (const process_stat& member : group_members(child.pid))
        seconds += static_cast<double>(member.user_ticks + member.system_ticks) / ticks_per_second;
    return seconds;
}

// Returns the lowest descriptor number that a process has free, from /proc:
// the one that its next socket or connection gets. -1 when unknown.
int lowest_free_descriptor(pid_t pid)
{
    std::vector<bool> used;
    DIR* descriptors = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (descriptors == nullptr) return -1;
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        const size_t number = std::stoul(entry->d_name);
        if (number >= used.size()) used.resize(number + 1, false);
        used[number] = true;
    }
    ::closedir(descriptors);
    size_t lowest = 0;
    while (lowest < used.size() && used[lowest]) ++lowest;
    return static_cast<int>(lowest);
}

long voluntary_context_switches(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

void end_process(child_process& child)
{
    if (child.pid > 0 && !child.reaped) {
        ::kill(-child.pid, SIGKILL);
        int status = 0;
        while (::wait4(child.pid, &status, 0, &child.usage) < 0 && errno == EINTR) {
        }
        if (child.exit_status == STILL_RUNNING)
            child.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        child.reaped = true;
    }
    close_fd(child.stdout_fd);
    close_fd(child.stderr_fd);
}

bool wait_until(const std::function<bool()>& condition, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::string describe_output(const child_process& child)
{
    std::string text = "stdout:\n";
    for (const std::string& line : child.lines) text += "  " + line + "\n";
    if (!child.stdout_partial.empty()) text += "  " + child.stdout_partial + " (unterminated)\n";
    text += "stderr:\n" + child.stderr_text;
    return text;
}

std::string describe_recent(const child_process& child)
{
    constexpr size_t shown = 40;
    const size_t first = child.lines.size() > shown ? child.lines.size() - shown : 0;
    std::string text = "stdout (" + std::to_string(child.lines.size()) + " lines";
    text += first > 0 ? ", the last " + std::to_string(shown) + "):\n" : "):\n";
    for (size_t i = first; i < child.lines.size(); ++i) text += "  " + child.lines[i] + "\n";
    if (!child.stdout_partial.empty()) text += "  " + child.stdout_partial + " (unterminated)\n";
    return text + "stderr:\n" + child.stderr_text;
}

}  // namespace blackbox
