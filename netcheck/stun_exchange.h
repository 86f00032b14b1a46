// Asking STUN servers: UDP requests that run side by side with a bounded
// retransmission schedule, and one request over a TCP connection.
#pragma once

#include "common/wire.h"
#include "netcheck/stun_message.h"

// One request over UDP and what came of it.
struct udp_query {
    SOCKET from_socket;  // sends the request
    SOCKET answer_socket;  // where the answer must arrive (from_socket but for the hairpin tests)
    endpoint_record to;  // where the request goes
    endpoint_record expected_from;  // the only sender whose answer counts
    // The hairpin tests: the datagram that must arrive is this very request,
    // from whatever sender; the sender is recorded.
    bool expects_own_request;
    unsigned change_flags;
    unsigned short response_port;  // RESPONSE-PORT, host order; 0 for none
    stun_transaction_id id;
    // Results.
    bool answered;
    stun_answer answer;  // for an answer (not for an own request)
    endpoint_record answered_from;
    int sends;
    int dropped;  // datagrams on answer_socket that matched nothing of this query's
    // Retransmission state.
    long long next_send;
    long long interval;
};

// Makes a query: a fresh transaction id, nothing answered yet. Returns 1, or
// 0 when the random source failed.
int new_udp_query(udp_query& query, SOCKET from_socket, SOCKET answer_socket,
                  const endpoint_record& to, const endpoint_record& expected_from,
                  unsigned change_flags, bool expects_own_request);

// Sends every query's request at once and resends each that is still open
// after 100 ms, then after twice the last wait each time, until every query
// is answered or `wait_microseconds` have passed. An answer counts only when
// it carries the query's transaction id, is well formed, and comes from the
// query's expected sender; anything else is dropped. Returns the number of
// queries answered.
int run_udp_queries(udp_query* queries, int count, long long wait_microseconds);

// One Binding request over TCP: connects a socket bound to local port
// `local_port` (0: any) with SO_REUSEADDR, as the TCP punch shares its port,
// sends the request and reads the answer from the stream, all within
// `wait_microseconds`. Returns 1 with `answer` and `local` filled and the
// connection left open in `sock` (the caller closes it), or 0 with `failure`
// saying why and `sock` closed.
int tcp_query(const endpoint_record& server, unsigned short local_port,
              long long wait_microseconds, SOCKET& sock, stun_answer& answer,
              endpoint_record& local, const char*& failure);
