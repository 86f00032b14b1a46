// The messages of the three ways a router offers port mappings to its hosts:
// NAT-PMP (RFC 6886), PCP (RFC 6887) and UPnP IGD (SSDP discovery, the
// device description and one SOAP action over HTTP). Only the few messages
// that ask for the router's public address are written and read. Plain
// functions over caller-owned buffers; every reader checks each length
// against what it was given and takes nothing it does not recognise.
#pragma once

#include "common/wire.h"

constexpr unsigned short PORT_MAPPING_SERVER_PORT = 5351;  // NAT-PMP and PCP, host order
constexpr unsigned short SSDP_PORT = 1900;                 // host order
constexpr unsigned long SSDP_GROUP = 0xEFFFFFFAUL;         // 239.255.255.250, host order

// The longest datagram that either port-mapping protocol sends (RFC 6887 7).
constexpr int PORT_MAPPING_ANSWER_MAX = 1100;

// Why a reader took or dropped a message.
enum mapping_message_verdict {
    message_taken,      // an answer to our request
    message_not_ours,   // another protocol's, another request's, or not an answer
    message_malformed,  // meant as an answer of this kind, but broken
};

// --- NAT-PMP ---------------------------------------------------------------

constexpr int NATPMP_REQUEST_LENGTH = 2;

// What a NAT-PMP answer to the external address request says.
struct natpmp_answer {
    int result_code;  // 0: success; else the router's refusal (RFC 6886 3.5)
    unsigned long epoch_seconds;
    in_addr external;  // only with result_code 0
};

// Writes the external address request (version 0, opcode 0).
void natpmp_external_address_request(unsigned char (&out)[NATPMP_REQUEST_LENGTH]);

// Reads a datagram as the answer to that request: version 0, opcode 128,
// 12 bytes for a success (8 do for a refusal, whose address is undefined).
mapping_message_verdict natpmp_read_answer(const unsigned char* data, int length,
                                           natpmp_answer& answer);

// The name of a NAT-PMP result code ("unsupported version" ...), or
// "unknown result" for one that RFC 6886 does not define.
const char* natpmp_result_text(int result_code);

// --- PCP -------------------------------------------------------------------

constexpr int PCP_NONCE_LENGTH = 12;
constexpr int PCP_MAP_LENGTH = 60;  // the common header and the MAP data, no options
constexpr int PCP_HEADER_LENGTH = 24;
constexpr int PCP_UNSUPPORTED_VERSION = 1;  // the result code of a server of another version

struct pcp_nonce {
    unsigned char bytes[PCP_NONCE_LENGTH];
};

// One MAP request (RFC 6887 11): from `client` (this host's address as the
// router sees it), for `protocol` (17 for UDP) and the internal port
// `internal_port` (host order), for `lifetime_seconds`; a lifetime of 0
// deletes the mapping that the same nonce, protocol and port made.
struct pcp_map_request {
    pcp_nonce nonce;
    in_addr client;
    int protocol;
    unsigned short internal_port;
    unsigned long lifetime_seconds;
};

void pcp_write_map(const pcp_map_request& request, unsigned char (&out)[PCP_MAP_LENGTH]);

// What a PCP answer to a MAP request says.
struct pcp_answer {
    int version;      // 2, or the other version of a server that refused ours
    int result_code;  // 0: success; else the router's refusal (RFC 6887 7.4)
    unsigned long lifetime_seconds;
    unsigned long epoch_seconds;
    bool has_external;  // a success carries the assigned IPv4 address and port
    in_addr external;
    unsigned short external_port;  // host order
};

// Reads a datagram as the answer to `request`: a PCP response (R bit) to
// MAP, at most PORT_MAPPING_ANSWER_MAX bytes and a multiple of 4, with the
// request's nonce, protocol and internal port, and options whose lengths fit.
// A refusal of our version (UNSUPP_VERSION) may be the header alone.
mapping_message_verdict pcp_read_map_answer(const unsigned char* data, int length,
                                            const pcp_map_request& request, pcp_answer& answer);

// The name of a PCP result code ("NOT_AUTHORIZED" ...), or "unknown result".
const char* pcp_result_text(int result_code);

// --- UPnP IGD ----------------------------------------------------------------

// The longest URL, path or service type that is taken from a router.
constexpr int UPNP_TEXT_SIZE = 256;

// A URL of the only form taken from a router: http://A.B.C.D[:PORT]/path.
struct http_url {
    in_addr host;
    unsigned short port;        // host order; 80 when not given
    char path[UPNP_TEXT_SIZE];  // from its '/', printable ASCII without spaces
};

// Writes the SSDP M-SEARCH for an Internet gateway device into `out` (of
// `size` bytes). Returns its length, or 0 when it does not fit.
int ssdp_search_request(char* out, int size);

// Reads an SSDP answer: "HTTP/1.1 200", an ST of an Internet gateway device
// and a LOCATION of the form above. Header names are read case-blind; lines
// end in CRLF or LF.
mapping_message_verdict ssdp_read_answer(const char* data, int length, http_url& location);

// Reads a URL of the form above. Returns 1, or 0 for anything else.
int read_http_url(const char* text, int length, http_url& url);

// Reads dotted-quad text of exactly four decimal numbers 0..255 (no leading
// zeros, nothing else). Returns 1, or 0.
int read_ipv4_text(const char* text, int length, in_addr& address);

// Writes an HTTP/1.1 GET of `url` that asks the router to close the
// connection after its answer. Returns its length, or 0 when it does not fit.
int http_get_request(const http_url& url, char* out, int size);

// Writes the SOAP request GetExternalIPAddress of the service `service_type`
// at the control URL `url`. Returns its length, or 0 when it does not fit.
int upnp_external_address_request(const http_url& url, const char* service_type, char* out,
                                  int size);

// How much of an HTTP answer has arrived.
enum http_answer_state {
    http_incomplete,  // the headers, or the body that Content-Length announces, still due
    http_complete,
    http_refused,  // garbled, a status other than 200, or a form not read (chunked)
};

// Reads the first `length` bytes of an HTTP answer. `closed` says that the
// connection has ended, so that a body without Content-Length ends there.
// When complete, `body` and `body_length` give the body; when refused with a
// status line, `status` gives its code (else 0).
http_answer_state read_http_answer(const char* data, int length, bool closed, int& status,
                                   const char*& body, int& body_length);

// Reads a device description: the first service of type WANIPConnection
// (version 1 or 2) or WANPPPConnection:1 and its control URL, resolved
// against `location` (an absolute URL must name the same host and port).
// The XML is read conservatively: elements by their exact plain names,
// texts without entities or markup. Returns 1, or 0 when there is none.
int upnp_read_description(const char* body, int length, const http_url& location,
                          char (&service_type)[UPNP_TEXT_SIZE], http_url& control);

// Reads the SOAP answer to GetExternalIPAddress: the text of
// NewExternalIPAddress as a dotted quad. Returns 1; 0 when the element is
// missing, empty (the router has no public address) or not an address.
int upnp_read_external_address(const char* body, int length, in_addr& external);
