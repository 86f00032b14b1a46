/*
 * Forks and execs a program with its output redirected to two files in a fresh temporary folder,
 * then follows it by polling those files and its process status. Output flows from stdout.txt
 * through partial_line into lines, and next_lines and wait_for_line share the cursor next_line, so
 * a line consumed by one is not seen by the other. The exit status is collected once, in
 * is_running, and kept in exit_status, which also tells the destructor whether there is still a
 * process to kill.
 */
#include "program_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace robustness {

namespace {

using clock_type = std::chrono::steady_clock;

// An unopenable file reads as empty. That matters early on: the child creates its output files
// after the fork, so the parent may look before they exist.
std::string read_file_from(const std::string& path, long offset)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    file.seekg(offset);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Moves what the program has added to its stdout file into run.lines.
void read_new_output(program_run& run)
{
    const std::string text = read_file_from(run.folder + "/stdout.txt", run.stdout_offset);
    run.stdout_offset += static_cast<long>(text.size());
    // A read can end in mid-line. If "ab\ncd" arrives, "ab" goes to lines and "cd" stays here; a
    // later "e\n" completes it as "cde". Final text without a newline never reaches lines.
    run.partial_line += text;
    size_t start = 0;
    size_t end = 0;
    while ((end = run.partial_line.find('\n', start)) != std::string::npos) {
        run.lines.push_back(run.partial_line.substr(start, end - start));
        start = end + 1;
    }
    run.partial_line.erase(0, start);
}

// Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int status_code(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return STILL_RUNNING;
}

}  // namespace

program_run::~program_run()
{
    // A recorded status means the pid was already reaped and may belong to another process by now,
    // so it must not be signalled.
    if (pid > 0 && exit_status == STILL_RUNNING) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // rmdir removes only an empty folder, so both files go first.
    if (!folder.empty()) {
        std::remove((folder + "/stdout.txt").c_str());
        std::remove((folder + "/stderr.txt").c_str());
        ::rmdir(folder.c_str());
    }
}

bool start_program(program_run& run, const std::string& path,
                   const std::vector<std::string>& arguments)
{
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char folder[] = "/tmp/datagram-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return false;
    run.folder = folder;
    const std::string stdout_path = run.folder + "/stdout.txt";
    const std::string stderr_path = run.folder + "/stderr.txt";

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        const int output = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errors = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (input < 0 || output < 0 || errors < 0) ::_exit(127);
        ::dup2(input, 0);
        ::dup2(output, 1);
        ::dup2(errors, 2);
        ::execv(path.c_str(), argv.data());
        // stderr is unbuffered and already redirected, so the message reaches stderr.txt although
        // _exit flushes nothing. The caller has seen start_program succeed and learns of the
        // failure from status 127.
        std::fprintf(stderr, "cannot run %s: %s\n", path.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    run.pid = pid;
    return true;
}

std::vector<std::string> next_lines(program_run& run)
{
    read_new_output(run);
    std::vector<std::string> fresh(run.lines.begin() + static_cast<long>(run.next_line),
                                   run.lines.end());
    run.next_line = run.lines.size();
    return fresh;
}

bool wait_for_line(program_run& run, const std::string& prefix, milliseconds timeout,
                   std::string& line, std::vector<std::string>* skipped)
{
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        read_new_output(run);
        while (run.next_line < run.lines.size()) {
            const std::string& candidate = run.lines[run.next_line++];
            if (candidate.compare(0, prefix.size(), prefix) == 0) {
                line = candidate;
                return true;
            }
            if (skipped != nullptr) skipped->push_back(candidate);
        }
        // Checked after reading, so even a zero time-out examines the output once. Lines passed
        // over stay consumed on failure.
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

bool is_running(program_run& run)
{
    if (run.exit_status != STILL_RUNNING) return false;
    int status = 0;
    if (::waitpid(run.pid, &status, WNOHANG) != run.pid) return true;
    run.exit_status = status_code(status);
    return false;
}

int wait_for_exit(program_run& run, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    while (is_running(run)) {
        if (clock_type::now() >= deadline) return STILL_RUNNING;
        std::this_thread::sleep_for(milliseconds(5));
    }
    // Reading after the exit picks up lines printed between the last poll and the end.
    read_new_output(run);
    return run.exit_status;
}

std::string stderr_text(const program_run& run)
{
    return read_file_from(run.folder + "/stderr.txt", 0);
}

std::vector<unsigned long> socket_inodes(const program_run& run)
{
    std::vector<unsigned long> inodes;
    const std::string fd_folder = "/proc/" + std::to_string(run.pid) + "/fd";
    DIR* folder = ::opendir(fd_folder.c_str());
    if (folder == nullptr) return inodes;
    while (const dirent* entry = ::readdir(folder)) {
        // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
        char target[64] = {};
        const std::string link = fd_folder + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    ::closedir(folder);
    return inodes;
}

std::string describe(program_run& run)
{
    read_new_output(run);
    std::string text = "last stdout lines:\n";
    const size_t first = run.lines.size() > 20 ? run.lines.size() - 20 : 0;
    for (size_t i = first; i < run.lines.size(); ++i) text += "  " + run.lines[i] + "\n";
    text += "stderr:\n" + stderr_text(run);
    return text;
}

}  // namespace robustness
