// Asking STUN servers: UDP requests that run side by side with a bounded
// retransmission schedule, and one request over a TCP connection.
#pragma once

#include "common/wire.h"
#include "netcheck/resend_schedule.h"
#include "netcheck/stun_message.h"

// One request over UDP and what came of it.
struct udp_query {
    SOCKET from_socket;    // sends the request
    SOCKET answer_socket;  // where the answer must arrive (from_socket but for the hairpin tests)
    endpoint_record to;    // where the request goes
    endpoint_record expected_from;  // the only sender whose answer counts
    // The hairpin tests: the datagram that must arrive is this very request,
    // from whatever sender; the sender is recorded.
    bool expects_own_request;
    unsigned change_flags;
    unsigned short response_port;  // RESPONSE-PORT, host order; 0 for none
    long long start_after;         // microseconds after the run's start before the first send
    stun_transaction_id id;
    // Results.
    bool answered;
    stun_answer answer;  // for an answer (not for an own request)
    endpoint_record answered_from;
    // A CHANGE-REQUEST answered, with the right id, from the endpoint it was
    // sent to: the server did not change. This ends the query too.
    bool unchanged;
    stun_answer unchanged_answer;
    long long round_trip;  // microseconds from the last send to the answer
    int sends;
    // Retransmission state.
    resend_schedule resend;
    long long last_send;
    long long deadline;
};

// Why a check could not run: the program's resources, not the servers.
constexpr char NO_UDP_SOCKET[] = "no UDP socket (descriptors run out)";
constexpr char NO_RANDOM[] = "no random numbers for transaction ids";

// A UDP socket for queries, bound to a port of the platform's choosing, or
// INVALID_SOCKET.
SOCKET open_query_socket();

// The kinds of query. Each makes a fresh transaction id, nothing answered
// yet, sent at the run's start, and returns 1, or 0 when the random source
// failed.

// A Binding request from `sock` to `to`, answered from there to `sock`.
int binding_query(udp_query& query, SOCKET sock, const endpoint_record& to);

// A CHANGE-REQUEST (`change_flags`) from `sock` to `to`, whose answer counts
// from `answers_from` alone.
int change_query(udp_query& query, SOCKET sock, const endpoint_record& to, unsigned change_flags,
                 const endpoint_record& answers_from);

// A request from `from` to `to` that must itself arrive at `arrives_at`:
// the hairpin and meeting tests, where `to` is a public endpoint of this host.
int own_request_query(udp_query& query, SOCKET from, const endpoint_record& to, SOCKET arrives_at);

// A Binding request from `from` to `to` with RESPONSE-PORT `response_port`
// (host order), whose answer arrives at `arrives_at`, the socket whose
// public port that is, and leaves `start_after` microseconds into the run.
int response_port_query(udp_query& query, SOCKET from, const endpoint_record& to,
                        unsigned short response_port, SOCKET arrives_at, long long start_after);

// True when the query got a success answer: an error answer maps nothing.
inline bool succeeded(const udp_query& query) { return query.answered && query.answer.success; }

// Sends every query's request at its start (the run's start plus its
// start_after) and resends each that is still open after 100 ms, then after
// twice the last wait each time, until it is answered or `wait_microseconds`
// have passed since its start; the run ends when every query has ended, or
// with `stop_at_first_silent` when the first query's time runs out
// unanswered. An answer counts only when it carries the query's transaction
// id, is well formed, and comes from the query's expected sender (a
// CHANGE-REQUEST's answer from the endpoint it was sent to is kept as
// `unchanged`); anything else is dropped. Returns the number of queries
// answered.
int run_udp_queries(udp_query* queries, int count, long long wait_microseconds,
                    bool stop_at_first_silent = false);

// One Binding request over TCP: connects a socket bound to local port
// `local_port` (0: any) with SO_REUSEADDR, as the TCP punch shares its port,
// sends the request and reads the answer, the first message on the stream,
// all within `wait_microseconds`; a message of another transaction ends it
// as a broken server's. Returns 1 with `answer`,
// `local` and `round_trip` (microseconds from the request to the answer)
// filled and the connection left open in `sock` (the caller closes it), or 0
// with `failure` saying why and `sock` closed; -1 likewise when no socket
// could be had (descriptors run out: the program's fault, not the server's).
int tcp_query(const endpoint_record& server, unsigned short local_port, long long wait_microseconds,
              SOCKET& sock, stun_answer& answer, endpoint_record& local, long long& round_trip,
              const char*& failure);
