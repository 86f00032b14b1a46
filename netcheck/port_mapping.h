// Whether the default gateway offers port mappings, and with what public
// address: NAT-PMP's external address request, a PCP MAP of a short lifetime
// (deleted again at once), and UPnP IGD's GetExternalIPAddress after SSDP
// discovery. The requests leave when the check starts and their answers wait
// on the sockets while the STUN tests run, so that the look costs no time of
// its own; every step ends at one deadline.
#pragma once

#include "common/wire.h"
#include "netcheck/natpmp_message.h"
#include "netcheck/pcp_message.h"
#include "netcheck/resend_schedule.h"
#include "netcheck/upnp_message.h"

// What came of asking the gateway by one protocol.
enum mapping_service_state {
    service_not_asked,   // no gateway known, or the request could not be made
    service_silent,      // nothing came back in time
    service_closed,      // the gateway answered that nothing listens there (ICMP)
    service_refused,     // it answered with an error
    service_answered,    // it answered with its public address
    service_garbled,     // it answered with something that could not be read
    service_no_address,  // it answered success, but with an address that names no host
    service_late,        // it answered, but after the wait for first answers (PCP)
};

struct mapping_service {
    mapping_service_state state;
    int result_code;   // the refusal's result code (NAT-PMP, PCP) or HTTP status (UPnP); else 0
    in_addr external;  // with service_answered, and service_late when it has one
    const char* note;  // why it was refused or garbled, in words; else nullptr
};

struct port_mapping_findings {
    bool gateway_known;
    bool gateway_given;  // named on the command line, not found in the route table
    in_addr gateway;
    mapping_service natpmp;
    mapping_service pcp;
    mapping_service upnp;
    bool pcp_mapping_made;               // the MAP request was granted
    bool pcp_mapping_deleted;            // and the gateway confirmed its deletion
    unsigned long pcp_lifetime_seconds;  // the lifetime granted
    char upnp_service[UPNP_TEXT_SIZE];   // the WAN connection service asked, once known
};

// The state of the look between its start and its end.
struct port_mapping_probe {
    long long wait;
    long long deadline;          // every step ends by then
    long long answer_deadline;   // the gateway's first answers are waited for until then
    bool first_answers_over;     // that wait has ended
    SOCKET natpmp_socket;        // connected to gateway:5351
    SOCKET pcp_socket;           // connected to gateway:5351
    SOCKET ssdp_socket;          // sends to the SSDP group
    SOCKET ssdp_unicast_socket;  // connected to gateway:1900
    SOCKET http_socket;
    resend_schedule natpmp_resend;
    resend_schedule pcp_resend;
    resend_schedule ssdp_resend;
    pcp_map_request pcp_request;
    bool pcp_deleting;  // the request is the deletion (lifetime 0)
    bool upnp_soap;     // the HTTP step is the SOAP action, not the description
    bool http_connecting;
    int http_received;
    http_reader http_answer;
    http_url upnp_location;
    http_url upnp_control;
    char http_buffer[32768];
    port_mapping_findings findings;
};

// Starts the look at the default gateway (or at `given`, when not null,
// which SSDP then asks directly and not through the group): sends the first
// requests and returns at once. The gateway's first answers are waited for
// up to 0.5 s (`wait_microseconds` when shorter), and every step ends within
// `wait_microseconds` from now.
void start_port_mapping(port_mapping_probe& probe, const in_addr* given,
                        long long wait_microseconds);

// Waits for the answers still due, resending the requests on their schedule,
// follows UPnP's steps, deletes the PCP mapping that a MAP may have made,
// and fills `findings`; returns by the deadline. Called after the wait for
// first answers (a check that ran longer), it takes the answers already
// queued, resends what is still unanswered and waits a little for its
// answers; the steps that follow an answer get what is left of the
// time-out, or, past it, the time-out once more. Closes every socket of the
// look.
void finish_port_mapping(port_mapping_probe& probe, port_mapping_findings& findings);
