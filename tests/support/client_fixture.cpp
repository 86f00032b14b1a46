#include "client_fixture.h"

#include "deadline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace blackbox {

namespace {

const char* const NO_CLIENT = "the client could not be started: CLIENT_COMMAND names it";

}  // namespace

bool start_client(child_process& client, const std::vector<std::string>& arguments)
{
    const std::string command = command_from_environment("CLIENT_COMMAND");
    return !command.empty() && start_process(client, command, arguments);
}

bool start_client_in_shell(child_process& client, const std::vector<std::string>& arguments,
                           const char* shell_line)
{
    const std::string command = command_from_environment("CLIENT_COMMAND");
    if (command.empty()) return false;
    std::vector<std::string> words = {"-c", shell_line, "sh"};
    for (const std::string& word : split_command(command)) words.push_back(word);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return start_process(client, "/bin/sh", words);
}

std::string start_udp_scene(udp_scene& scene)
{
    scene.server = open_udp_socket(SERVER_HOST, 0);
    scene.peer = open_udp_socket(PEER_HOST, 0);
    if (!scene.server.is_open() || !scene.peer.is_open()) return "no loopback sockets";
    const std::vector<std::string> arguments = {SERVER_HOST, std::to_string(port_of(scene.server)),
                                                "udp"};
    if (!(scene.shell_line != nullptr
              ? start_client_in_shell(scene.client, arguments, scene.shell_line)
              : start_client(scene.client, arguments)))
        return NO_CLIENT;
    datagram probe;
    if (!receive_datagram(scene.server.fd, probe, CLIENT_START_TIMEOUT) || probe.payload != PROBE)
        return "no probe reached the server\n" + describe_recent(scene.client);
    scene.client_endpoint = probe.from;
    return "";
}

bool next_probe(const udp_scene& scene, const scoped_socket& at, datagram& probe,
                milliseconds timeout)
{
    return receive_datagram_from(at, scene.client_endpoint, probe, timeout) &&
           probe.payload == PROBE;
}

bool open_udp_path(udp_scene& scene, datagram& first_time_message)
{
    datagram probe;
    if (!send_datagram(scene.server.fd, endpoint_record_bytes(scene.peer_endpoint()),
                       scene.client_endpoint) ||
        !next_probe(scene, scene.peer, probe) ||
        !send_datagram(scene.peer.fd, PROBE, scene.client_endpoint))
        return false;
    // Probes sent before the client saw the answer may still be on the way.
    const auto deadline = clock_type::now() + CLIENT_EVENT_TIMEOUT;
    for (int pass = 0; pass < 100; ++pass) {
        if (!receive_datagram_from(scene.peer, scene.client_endpoint, first_time_message,
                                   milliseconds(milliseconds_left(deadline))))
            return false;
        if (first_time_message.payload.size() == 8) return true;
    }
    return false;
}

std::string start_tcp_scene(tcp_scene& scene)
{
    scene.server = open_tcp_socket(SERVER_HOST, 0, true);
    if (!scene.server.is_open()) return "no loopback socket";
    const std::vector<std::string> arguments = {SERVER_HOST, std::to_string(port_of(scene.server)),
                                                "tcp"};
    const std::string command = command_from_environment("CLIENT_COMMAND");
    if (command.empty() || !start_process_with_descriptors_taken(scene.client, command, arguments,
                                                                 scene.descriptors_taken_up_to))
        return NO_CLIENT;
    scene.control = accept_connection(scene.server, scene.client_endpoint, CLIENT_START_TIMEOUT);
    if (!scene.control.is_open())
        return "no control connection reached the server\n" + describe_recent(scene.client);
    return "";
}

bool open_tcp_path(tcp_scene& scene, scoped_socket& connection)
{
    scene.peer = open_tcp_socket(PEER_HOST, 0, true);
    if (!scene.peer.is_open() ||
        !send_stream(scene.control.fd, endpoint_record_bytes(scene.peer_endpoint())))
        return false;
    sockaddr_in from;
    connection = accept_connection(scene.peer, from, CLIENT_EVENT_TIMEOUT);
    return connection.is_open() && same_endpoint(from, scene.client_endpoint);
}

bool blocked_on_full_output(const child_process& client)
{
    // Each page of the pipe may end in a gap shorter than one line.
    int waiting = 0;
    const int capacity = ::fcntl(client.stdout_fd, F_GETPIPE_SZ);
    if (capacity <= 0 || ::ioctl(client.stdout_fd, FIONREAD, &waiting) != 0 ||
        waiting < capacity - 1024)
        return false;
    // A thread that sleeps in a system call shows its number first ("running"
    // while it runs); 1 is write on x86-64. Under Wine the descriptor of the
    // output is not 1, so only the call is looked at.
    const std::string tasks = "/proc/" + std::to_string(client.pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr) return false;
    bool writing = false;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream syscall(tasks + "/" + entry->d_name + "/syscall");
        std::string number;
        if (syscall >> number && number == "1") writing = true;
    }
    ::closedir(directory);
    return writing;
}

bool fill_empty_output(const child_process& client)
{
    // One page: a write that cannot be merged into it waits for a new one,
    // so even the shortest line of the client blocks once the page is full.
    const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
    if (::fcntl(client.stdout_fd, F_SETPIPE_SZ, page) < 0) return false;
    const int capacity = ::fcntl(client.stdout_fd, F_GETPIPE_SZ);
    int waiting = 0;
    if (capacity <= 0 || ::ioctl(client.stdout_fd, FIONREAD, &waiting) != 0 || waiting != 0)
        return false;

    // Lines of dots, each at most 64 bytes with its newline, up to the last byte.
    std::string filler;
    while (filler.size() < static_cast<size_t>(capacity)) {
        const size_t line_length =
            std::min<size_t>(64, static_cast<size_t>(capacity) - filler.size());
        filler.append(line_length - 1, '.');
        filler.push_back('\n');
    }
    // Opening the pipe through /proc gives a write end of its own, also when
    // the client is a Windows program whose output is some other descriptor.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(client.stdout_fd);
    const int write_end = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (write_end < 0) return false;
    // A whole page fits only into an empty one-page pipe, and a non-blocking
    // write of it otherwise writes nothing: it fails when the client wrote
    // since the check.
    const ssize_t written = ::write(write_end, filler.data(), filler.size());
    ::close(write_end);
    return written == capacity;
}

bool is_output_filler(const std::string& line)
{
    return line.find_first_not_of('.') == std::string::npos;
}

std::vector<std::string> lines_printed_so_far(child_process& client)
{
    // What the client wrote before now is in the pipe: a short poll takes it.
    std::vector<std::string> lines;
    std::string line;
    for (int pass = 0; pass < 100000 && read_line(client, line, milliseconds(20)); ++pass)
        lines.push_back(line);
    return lines;
}

}  // namespace blackbox
