#include "stun_exchange.h"

#include <cstring>

#include "common/clock.h"
#include "common/tcp_stream.h"

namespace {

constexpr long long FIRST_RESEND_MICROSECONDS = 100000;

// The sockets that the queries wait on, each once.
int answer_sockets(const udp_query* queries, int count, SOCKET (&sockets)[FD_SETSIZE])
{
    // Queries may share a socket, so it is listed once; otherwise one readable datagram would lead
    // to two reads. The bound keeps the list within the array and within what one fd_set holds.
    int found = 0;
    for (int i = 0; i < count; ++i) {
        bool known = false;
        for (int j = 0; j < found; ++j) known = known || sockets[j] == queries[i].answer_socket;
        if (!known && found < FD_SETSIZE) sockets[found++] = queries[i].answer_socket;
    }
    return found;
}

void send_request(udp_query& query, long long now)
{
    unsigned char request[STUN_REQUEST_MAX];
    const int length =
        stun_binding_request(query.id, query.change_flags, query.response_port, request);
    net::sendto(query.from_socket, reinterpret_cast<const char*>(request), length, 0,
                reinterpret_cast<const sockaddr*>(&query.to), ENDPOINT_RECORD_LENGTH);
    ++query.sends;
    query.last_send = now;
    note_send(query.resend, now);
}

// Offers one received datagram to the open queries that wait on its socket;
// returns true when one of them took it.
bool offer(udp_query* queries, int count, SOCKET s, const unsigned char* data, int length,
           const endpoint_record& sender, int sender_length, long long now)
{
    for (int i = 0; i < count; ++i) {
        udp_query& query = queries[i];
        // Closed queries are passed over, so a second answer, caused by a resend, finds no taker
        // and is dropped. The socket is compared because the same id arriving on another socket
        // does not answer the question.
        if (query.answered || query.unchanged || query.answer_socket != s) continue;
        if (query.expects_own_request) {
            if (!is_binding_request(data, length, query.id)) continue;
            query.answered = true;
            query.answered_from = sender;
            // Every resend carries the same id, so an answer does not tell which send it belongs
            // to. The time runs from the last one: with sends at 0 and 100 ms, an arrival at 130
            // ms gives 30 ms.
            query.round_trip = now - query.last_send;
            return true;
        }
        // Parsed into a local, so a message that is refused leaves the query's results as they
        // were. A foreign id only means trying the next query, since several can wait on this
        // socket.
        stun_answer answer;
        if (stun_read_answer(data, length, query.id, answer) != stun_taken) continue;
        // The right id from the wrong sender: a forgery, or the server
        // answering from another address than asked. Either way not an
        // answer to this question.
        if (!endpoints_equal(sender, query.expected_from, sender_length)) {
            // Except a CHANGE-REQUEST answered from where it went: a server
            // that does not change (an error 420, or a plain answer).
            if (query.change_flags != 0 && endpoints_equal(sender, query.to, sender_length)) {
                // `answered` stays false, so the query ends but is not counted in the result of
                // run_udp_queries. The answer is kept apart so that it is not read as one from the
                // expected sender.
                query.unchanged = true;
                query.unchanged_answer = answer;
                query.answered_from = sender;
                return true;
            }
            continue;
        }
        query.answered = true;
        query.answer = answer;
        query.answered_from = sender;
        query.round_trip = now - query.last_send;
        return true;
    }
    return false;
}

// A query with a fresh transaction id, nothing answered yet. Returns 1, or 0
// when the random source failed.
int new_query(udp_query& query, SOCKET from_socket, SOCKET answer_socket, const endpoint_record& to,
              const endpoint_record& expected_from)
{
    std::memset(&query, 0, sizeof query);
    query.from_socket = from_socket;
    query.answer_socket = answer_socket;
    query.to = to;
    query.expected_from = expected_from;
    return new_transaction_id(query.id);
}

}  // namespace

SOCKET open_query_socket()
{
    SOCKET sock = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return sock;
    endpoint_record any = endpoint_at(in_addr{}, 0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (net::bind(sock, reinterpret_cast<const sockaddr*>(&any), ENDPOINT_RECORD_LENGTH) != 0) {
        net::closesocket(sock);
        return INVALID_SOCKET;
    }
    // A port-unreachable answer to one test must not end another's wait.
    net::ignore_port_unreachable(sock);
    return sock;
}

int binding_query(udp_query& query, SOCKET sock, const endpoint_record& to)
{
    return new_query(query, sock, sock, to, to);
}

int change_query(udp_query& query, SOCKET sock, const endpoint_record& to, unsigned change_flags,
                 const endpoint_record& answers_from)
{
    const int made = new_query(query, sock, sock, to, answers_from);
    query.change_flags = change_flags;
    return made;
}

int own_request_query(udp_query& query, SOCKET from, const endpoint_record& to, SOCKET arrives_at)
{
    const int made = new_query(query, from, arrives_at, to, to);
    query.expects_own_request = true;
    return made;
}

int response_port_query(udp_query& query, SOCKET from, const endpoint_record& to,
                        unsigned short response_port, SOCKET arrives_at, long long start_after)
{
    const int made = new_query(query, from, arrives_at, to, to);
    query.response_port = response_port;
    query.start_after = start_after;
    return made;
}

int run_udp_queries(udp_query* queries, int count, long long wait_microseconds,
                    bool stop_at_first_silent)
{
    SOCKET sockets[FD_SETSIZE];
    const int socket_count = answer_sockets(queries, count, sockets);
    bool failed[FD_SETSIZE] = {};
    const long long start = net::monotonic_microseconds();
    for (int i = 0; i < count; ++i) {
        queries[i].resend =
            schedule_from(start + queries[i].start_after, FIRST_RESEND_MICROSECONDS);
        queries[i].deadline = queries[i].resend.next_send + wait_microseconds;
    }

    for (;;) {
        const long long now = net::monotonic_microseconds();
        int open = 0;
        bool silent = false;
        long long wake = 0;
        for (int i = 0; i < count; ++i) {
            udp_query& query = queries[i];
            if (query.answered || query.unchanged) continue;
            if (now >= query.deadline) {
                silent = true;
                continue;
            }
            ++open;
            if (send_due(query.resend, now)) send_request(query, now);
            const long long due =
                query.resend.next_send < query.deadline ? query.resend.next_send : query.deadline;
            if (open == 1 || due < wake) wake = due;
        }
        if (open == 0 || (silent && stop_at_first_silent)) break;

        fd_set read_set;
        FD_ZERO(&read_set);
        int watched = 0;
        for (int j = 0; j < socket_count; ++j) {
            if (failed[j]) continue;
            FD_SET(sockets[j], &read_set);
            ++watched;
        }
        timeval wait = net::time_until(wake);
        const int ready =
            net::select(0, watched > 0 ? &read_set : nullptr, nullptr, nullptr, &wait);
        if (ready < 0) break;
        if (ready == 0) continue;

        for (int j = 0; j < socket_count; ++j) {
            if (failed[j] || !FD_ISSET(sockets[j], &read_set)) continue;
            unsigned char datagram[STUN_ANSWER_MAX];
            endpoint_record sender;
            std::memset(&sender, 0, sizeof sender);
            int sender_length = ENDPOINT_RECORD_LENGTH;
            const int received =
                net::recvfrom(sockets[j], reinterpret_cast<char*>(datagram), sizeof datagram, 0,
                              reinterpret_cast<sockaddr*>(&sender), &sender_length);
            if (received < 0) {
                // A datagram too long for any answer of ours is dropped; any
                // other failure ends the waits on this socket, which would
                // otherwise stay readable and spin.
                if (!net::is_message_too_long(net::WSAGetLastError())) failed[j] = true;
                continue;
            }
            offer(queries, count, sockets[j], datagram, received, sender, sender_length,
                  net::monotonic_microseconds());
        }
    }

    int answered = 0;
    for (int i = 0; i < count; ++i) answered += queries[i].answered ? 1 : 0;
    return answered;
}

namespace {

// Reads exactly `length` bytes from the stream before the deadline.
// Returns 1, or 0 with `failure` set.
int read_stream(SOCKET sock, unsigned char* buffer, int length, long long deadline,
                const char*& failure)
{
    switch (read_exactly(sock, buffer, length, deadline)) {
        case read_end::whole:
            return 1;
        case read_end::timed_out:
            failure = "no answer in time";
            break;
        case read_end::closed:
            failure = "the server closed the connection";
            break;
        case read_end::failed:
            failure = "the connection failed";
            break;
    }
    return 0;
}

// Reads the one answer that a request on a fresh connection brings: the
// first message on the stream, framed by the length in its header. Returns 1
// with `answer` filled, or 0 with `failure` set. Another transaction's
// message there is a broken server, one that may stream others' answers
// without end: the reading stops at it, as at any other.
int read_answer(SOCKET sock, const stun_transaction_id& id, long long deadline, stun_answer& answer,
                const char*& failure)
{
    unsigned char header[STUN_HEADER_LENGTH];
    if (read_stream(sock, header, STUN_HEADER_LENGTH, deadline, failure) == 0) return 0;
    const int whole = stun_message_length(header);
    // An announced length beyond the longest answer is refused before a byte
    // of its body is read: the buffer holds no more.
    if (whole < 0 || whole > STUN_ANSWER_MAX) {
        failure = "the server sent something that is not a STUN answer";
        return 0;
    }
    unsigned char message[STUN_ANSWER_MAX];
    std::memcpy(message, header, STUN_HEADER_LENGTH);
    if (read_stream(sock, message + STUN_HEADER_LENGTH, whole - STUN_HEADER_LENGTH, deadline,
                    failure) == 0)
        return 0;
    switch (stun_read_answer(message, whole, id, answer)) {
        case stun_taken:
            return 1;
        case stun_other_transaction:
            failure = "the server answered another transaction";
            return 0;
        default:
            failure = "the server's answer was malformed";
            return 0;
    }
}

int fail(SOCKET& sock, const char*& failure, const char* why)
{
    failure = why;
    net::close_if_open(sock);
    return 0;
}

}  // namespace

int tcp_query(const endpoint_record& server, unsigned short local_port, long long wait_microseconds,
              SOCKET& sock, stun_answer& answer, endpoint_record& local, long long& round_trip,
              const char*& failure)
{
    const long long deadline = net::monotonic_microseconds() + wait_microseconds;
    sock = net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        failure = "no TCP socket (descriptors run out)";
        return -1;
    }
    const endpoint_record bind_to = endpoint_at(in_addr{}, local_port);
    if (bind_shared(sock, bind_to, ENDPOINT_RECORD_LENGTH) != 0)
        return fail(sock, failure, "the local port could not be shared");

    unsigned long non_blocking = 1;
    net::ioctlsocket(sock, FIONBIO, &non_blocking);
    if (net::connect(sock, reinterpret_cast<const sockaddr*>(&server), ENDPOINT_RECORD_LENGTH) !=
            0 &&
        net::WSAGetLastError() != WSAEWOULDBLOCK)
        return fail(sock, failure, "the connect failed");
    const int connected = wait_until_ready(sock, false, deadline);
    if (connected <= 0)
        return fail(sock, failure,
                    connected == 0 ? "no connection in time" : "the connection was refused");

    std::memset(&local, 0, sizeof local);
    int local_length = ENDPOINT_RECORD_LENGTH;
    net::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_length);

    stun_transaction_id id;
    if (new_transaction_id(id) == 0) return fail(sock, failure, "no random transaction id");
    unsigned char request[STUN_REQUEST_MAX];
    const int length = stun_binding_request(id, 0, 0, request);
    // A fresh connection's send buffer takes 20 bytes at once.
    const long long sent = net::monotonic_microseconds();
    if (net::send(sock, reinterpret_cast<const char*>(request), length, 0) != length)
        return fail(sock, failure, "the request could not be sent");

    if (read_answer(sock, id, deadline, answer, failure) == 0) return fail(sock, failure, failure);
    round_trip = net::monotonic_microseconds() - sent;
    return 1;
}
