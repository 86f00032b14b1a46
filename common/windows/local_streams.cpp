#include "common/local_streams.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

// Windows' select waits on sockets only: a console, a pipe or a file handle
// cannot be put in an fd_set, and a console handle has no way at all to say
// "readable" that a loop over sockets could use. So each handle gets a thread
// that only moves bytes between it and one end of a loopback socket pair; the
// program waits on the other end with select as on any socket. The threads
// touch nothing but their handle and their socket.

namespace {

constexpr int CHUNK = 65536;

// Both ends of a connected loopback TCP pair, or INVALID_SOCKET in both.
struct socket_pair {
    SOCKET program_end;
    SOCKET thread_end;
};

socket_pair make_socket_pair()
{
    socket_pair pair = {INVALID_SOCKET, INVALID_SOCKET};
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return pair;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(listener);
        return pair;
    }
    pair.thread_end = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (pair.thread_end != INVALID_SOCKET &&
        ::connect(pair.thread_end, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        pair.program_end = ::accept(listener, nullptr, nullptr);
    ::closesocket(listener);
    if (pair.program_end == INVALID_SOCKET) {
        if (pair.thread_end != INVALID_SOCKET) ::closesocket(pair.thread_end);
        pair.thread_end = INVALID_SOCKET;
        return pair;
    }
    keep_from_commands(pair.program_end);
    keep_from_commands(pair.thread_end);
    return pair;
}

struct mover {
    HANDLE handle;
    SOCKET sock;
    char buffer[CHUNK];
};

// Reads the handle until its end and sends every byte to the socket, then
// shuts the socket for sending: the program reads the end of its input.
DWORD WINAPI move_handle_to_socket(void* argument)
{
    mover& work = *static_cast<mover*>(argument);
    char* const buffer = work.buffer;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(work.handle, buffer, CHUNK, &got, nullptr) || got == 0) break;
        DWORD sent = 0;
        while (sent < got) {
            const int result = ::send(work.sock, buffer + sent, static_cast<int>(got - sent), 0);
            if (result <= 0) break;
            sent += static_cast<DWORD>(result);
        }
        if (sent < got) break;
    }
    ::shutdown(work.sock, SD_SEND);
    delete &work;
    return 0;
}

// Receives from the socket until the program ends its output and writes every
// byte to the handle, then closes the handle: its reader sees the end.
DWORD WINAPI move_socket_to_handle(void* argument)
{
    mover& work = *static_cast<mover*>(argument);
    char* const buffer = work.buffer;
    for (;;) {
        const int got = ::recv(work.sock, buffer, CHUNK, 0);
        if (got <= 0) break;
        DWORD written = 0;
        while (written < static_cast<DWORD>(got)) {
            DWORD this_time = 0;
            if (!WriteFile(work.handle, buffer + written, static_cast<DWORD>(got) - written,
                           &this_time, nullptr))
                break;
            written += this_time;
        }
        if (written < static_cast<DWORD>(got)) break;
    }
    CloseHandle(work.handle);
    // A program that still writes learns that nobody takes its output.
    ::shutdown(work.sock, SD_RECEIVE);
    delete &work;
    return 0;
}

HANDLE start_mover(LPTHREAD_START_ROUTINE routine, HANDLE handle, SOCKET sock)
{
    mover* work = new mover;
    work->handle = handle;
    work->sock = sock;
    HANDLE thread = CreateThread(nullptr, 0, routine, work, 0, nullptr);
    if (thread == nullptr) delete work;
    return thread;
}

// Joins `from` (read) and `to` (written) to one socket of the program.
int join_handles(HANDLE from, HANDLE to, local_streams& streams)
{
    const socket_pair pair = make_socket_pair();
    if (pair.program_end == INVALID_SOCKET) return -1;
    HANDLE reader = start_mover(move_handle_to_socket, from, pair.thread_end);
    HANDLE writer = start_mover(move_socket_to_handle, to, pair.thread_end);
    if (reader == nullptr || writer == nullptr) return -1;
    CloseHandle(reader);
    // The program's end never blocks: a handle that takes nothing must not
    // stop the other direction.
    unsigned long non_blocking = 1;
    ::ioctlsocket(pair.program_end, FIONBIO, &non_blocking);
    streams.input = pair.program_end;
    streams.output = pair.program_end;
    streams.writer = writer;
    return 0;
}

}  // namespace

int open_standard_streams(local_streams& streams)
{
    return join_handles(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), streams);
}

int start_command(const char* command, local_streams& streams)
{
    // A command that does not fit is refused, never run cut short.
    static char command_line[32768];
    const int length = std::snprintf(command_line, sizeof command_line, "cmd.exe /c %s", command);
    if (length < 0 || length >= static_cast<int>(sizeof command_line)) return -1;
    SECURITY_ATTRIBUTES inherited;
    std::memset(&inherited, 0, sizeof inherited);
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    HANDLE command_input = nullptr;
    HANDLE to_command = nullptr;
    HANDLE from_command = nullptr;
    HANDLE command_output = nullptr;
    if (!CreatePipe(&command_input, &to_command, &inherited, 0)) return -1;
    if (!CreatePipe(&from_command, &command_output, &inherited, 0)) return -1;
    // Only the command's own ends are passed on.
    SetHandleInformation(to_command, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_command, HANDLE_FLAG_INHERIT, 0);

    HANDLE error_output = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                    &error_output, 0, TRUE, DUPLICATE_SAME_ACCESS);
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = command_input;
    startup.hStdOutput = command_output;
    startup.hStdError = error_output;
    PROCESS_INFORMATION process;
    std::memset(&process, 0, sizeof process);

    const BOOL started = CreateProcessA(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(command_input);
    CloseHandle(command_output);
    if (error_output != nullptr) CloseHandle(error_output);
    if (!started) return -1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return join_handles(from_command, to_command, streams);
}

int read_local(SOCKET input, char* buffer, int length)
{
    const int got = ::recv(input, buffer, length, 0);
    return got < 0 ? -1 : got;
}

int write_local(SOCKET output, const char* buffer, int length)
{
    // The end of the output follows soon after: see send_now.
    const int written = net::send_now(output, buffer, length);
    return written < 0 ? -1 : written;
}

void end_local_output(local_streams& streams)
{
    if (streams.output == INVALID_SOCKET) return;
    ::shutdown(streams.output, SD_SEND);
    streams.output = INVALID_SOCKET;
}

void finish_local_output(local_streams& streams)
{
    if (streams.writer == nullptr) return;
    WaitForSingleObject(static_cast<HANDLE>(streams.writer), INFINITE);
    CloseHandle(static_cast<HANDLE>(streams.writer));
    streams.writer = nullptr;
}

void keep_from_commands(SOCKET s)
{
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}
