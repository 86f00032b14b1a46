// The HTTP of UPnP IGD's steps: URLs of the one form taken from a router,
// the headers of SSDP and HTTP answers, GET requests, and an HTTP answer
// read as it arrives.
#pragma once

#include "common/wire.h"

// The longest URL, path or service type that is taken from a router.
constexpr int UPNP_TEXT_SIZE = 256;

// A URL of the only form taken from a router: http://A.B.C.D[:PORT]/path.
struct http_url {
    in_addr host;
    unsigned short port;        // host order; 80 when not given
    char path[UPNP_TEXT_SIZE];  // from its '/', printable ASCII without spaces
};

// Reads a URL of the form above. Returns 1, or 0 for anything else.
int read_http_url(const char* text, int length, http_url& url);

// True for a path of printable ASCII without spaces that fits a URL's path.
bool is_url_path(const char* text, int length);

// Reads the status line "HTTP/1.x NNN ..." into its code. Returns 1, or 0.
int read_status(const char* data, int length, int& status);

// Finds the header `name` (case-blind) among the header lines of an HTTP
// message in data[0, length): after its first line, up to the empty line.
// Lines end in CRLF or LF. Returns 1 with the trimmed value's offset and
// length, or 0.
int find_header(const char* data, int length, const char* name, int& value, int& value_length);

// Writes an HTTP/1.1 GET of `url` that asks the router to close the
// connection after its answer. Returns its length, or 0 when it does not fit.
int http_get_request(const http_url& url, char* out, int size);

// The "Host: a.b.c.d:port" value of a request to `url`, written into `out`
// (of `size` bytes).
void http_host_text(const http_url& url, char* out, int size);

// How much of an HTTP answer has arrived.
enum http_answer_state {
    http_incomplete,  // the headers, or the body that Content-Length announces, still due
    http_complete,
    http_refused,  // garbled, a status other than 200, or a form not read (chunked)
};

// What is known of an answer that arrives in pieces, so that each piece is
// read once: how far the end of the headers was looked for, and what the
// headers said once they were all there.
struct http_reader {
    int searched;      // bytes already looked through for the end of the headers
    int body_begin;    // 0 until the headers have ended
    int status;        // the status line's code, once read
    long announced;    // the Content-Length, or -1 without one
    bool headers_bad;  // the headers refuse the answer (status, length, encoding)
};

// A reader for a new answer.
void http_reader_start(http_reader& reader);

// Reads the first `length` bytes of an HTTP answer, of which the bytes an
// earlier call was given are the same. `closed` says that the connection has
// ended, so that a body without Content-Length ends there. When complete,
// `body` and `body_length` give the body; when refused with a status line,
// `status` gives its code (else 0).
http_answer_state read_http_answer(http_reader& reader, const char* data, int length, bool closed,
                                   int& status, const char*& body, int& body_length);

// The same for an answer read at once, with a reader of its own.
http_answer_state read_http_answer(const char* data, int length, bool closed, int& status,
                                   const char*& body, int& body_length);
