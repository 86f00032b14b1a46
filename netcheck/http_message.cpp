/*
 * Reads HTTP answers that may arrive in pieces, and builds GET requests for http URLs whose host
 * is a dotted quad. After http_reader_start, read_http_answer is called with the whole buffer from
 * its first byte each time more has come; the reader remembers offsets into it and judges the
 * headers only once. Input is bounded by its length, not by a NUL, and the body handed back points
 * into the caller's buffer.
 */
#include "http_message.h"

#include <cstdio>
#include <cstring>

#include "common/ipv4_address.h"
#include "netcheck/text_scan.h"

namespace {

// A Content-Length above this is not a device description or a SOAP answer.
constexpr long MOST_BODY_LENGTH = 1000000;

// Looks for the empty line that ends the headers (CRLF CRLF, or LF LF) in
// data[reader.searched, length). Returns the offset of the body, or 0 while
// it has not come; reader.searched moves past what has been looked at.
int find_headers_end(http_reader& reader, const char* data, int length)
{
    int i = reader.searched;
    for (; i < length; ++i) {
        if (data[i] != '\n') continue;
        // Stops on this line feed rather than after it, so that searched still points at it and
        // the next call can test it together with the bytes that follow.
        if (i + 1 >= length) break;
        if (data[i + 1] == '\n') return i + 2;
        // The look back at data[i - 1] may reach before searched, which is one reason why the
        // caller must keep the earlier bytes in place.
        if (data[i + 1] != '\r' || i == 0 || data[i - 1] != '\r') continue;
        if (i + 2 >= length) break;
        if (data[i + 2] == '\n') return i + 3;
    }
    reader.searched = i;
    return 0;
}

// Reads the headers in data[0, header_end) once: status, Content-Length and
// Transfer-Encoding.
void read_headers(http_reader& reader, const char* data, int header_end)
{
    // Assumed bad until every check has passed, so each early return below leaves the answer
    // refused.
    reader.headers_bad = true;
    if (read_status(data, header_end, reader.status) == 0) {
        reader.status = 0;
        return;
    }
    // The answer is refused, but its status stays in the reader for the caller to see.
    if (reader.status != 200) return;
    int value = 0;
    int value_length = 0;
    if (find_header(data, header_end, "Transfer-Encoding", value, value_length) == 1 &&
        !equal_blind(data + value, value_length, "identity"))
        return;
    // -1 stands for no announced length: the body then runs until the connection closes.
    reader.announced = -1;
    if (find_header(data, header_end, "Content-Length", value, value_length) == 1) {
        if (value_length == 0) return;
        long announced = 0;
        for (int i = 0; i < value_length; ++i) {
            const char c = data[value + i];
            if (c < '0' || c > '9') return;
            announced = announced * 10 + (c - '0');
            // Checked after each digit, so the value is at most 1000000 before the next
            // multiplication and a long row of digits cannot overflow.
            if (announced > MOST_BODY_LENGTH) return;
        }
        reader.announced = announced;
    }
    reader.headers_bad = false;
}

}  // namespace

int read_status(const char* data, int length, int& status)
{
    if (length < 12 || std::memcmp(data, "HTTP/1.", 7) != 0) return 0;
    if (data[7] < '0' || data[7] > '9' || data[8] != ' ') return 0;
    status = 0;
    for (int i = 9; i < 12; ++i) {
        if (data[i] < '0' || data[i] > '9') return 0;
        status = status * 10 + (data[i] - '0');
    }
    // The code must end after three digits, so "HTTP/1.1 2000" is refused. A length of exactly 12
    // occurs when the answer has no header lines, since header_end leaves out the line ending.
    return length == 12 || data[12] == ' ' || data[12] == '\r' || data[12] == '\n' ? 1 : 0;
}

// Skips the first line, which is the status line, and stops at an empty one. The first matching
// header wins; value is an offset into data, and both outputs are written only when 1 is returned.
int find_header(const char* data, int length, const char* name, int& value, int& value_length)
{
    int line = 0;
    bool first = true;
    while (line < length) {
        int end = line;
        while (end < length && data[end] != '\n') ++end;
        int line_end = end;
        if (line_end > line && data[line_end - 1] == '\r') --line_end;
        if (!first) {
            if (line_end == line) return 0;  // the end of the headers
            int colon = line;
            while (colon < line_end && data[colon] != ':') ++colon;
            int name_begin = line;
            int name_end = colon;
            trim(data, name_begin, name_end);
            if (colon < line_end && equal_blind(data + name_begin, name_end - name_begin, name)) {
                int value_begin = colon + 1;
                int value_end = line_end;
                trim(data, value_begin, value_end);
                value = value_begin;
                value_length = value_end - value_begin;
                return 1;
            }
        }
        first = false;
        line = end + 1;
    }
    return 0;
}

// Barring spaces and control characters keeps a path from splitting the request line that
// http_get_request builds. The length limit leaves room for a NUL; a leading slash is for the
// caller to check.
bool is_url_path(const char* text, int length)
{
    if (length <= 0 || length >= UPNP_TEXT_SIZE) return false;
    for (int i = 0; i < length; ++i)
        if (text[i] <= ' ' || text[i] > '~') return false;
    return true;
}

int read_http_url(const char* text, int length, http_url& url)
{
    if (!starts_with_blind(text, length, "http://")) return 0;
    int at = 7;
    const int host_begin = at;
    while (at < length && text[at] != ':' && text[at] != '/') ++at;
    std::memset(&url, 0, sizeof url);
    if (read_dotted_quad(text + host_begin, at - host_begin, url.host) == 0) return 0;
    long port = 80;
    if (at < length && text[at] == ':') {
        ++at;
        const int digits = at;
        port = 0;
        // The loop ends once the port is out of range: "99999999" stops at 99999 and is refused
        // below, with no overflow.
        while (at < length && text[at] >= '0' && text[at] <= '9' && port <= 65535)
            port = port * 10 + (text[at++] - '0');
        if (at == digits || port < 1 || port > 65535) return 0;
    }
    url.port = static_cast<unsigned short>(port);
    if (at == length) {
        std::memcpy(url.path, "/", 2);
        return 1;
    }
    if (text[at] != '/' || !is_url_path(text + at, length - at)) return 0;
    std::memcpy(url.path, text + at, static_cast<size_t>(length - at));
    url.path[length - at] = '\0';
    return 1;
}

void http_host_text(const http_url& url, char* out, int size)
{
    char host[ADDRESS_TEXT_SIZE];
    address_text(endpoint_at(url.host, 0), host);
    std::snprintf(out, static_cast<size_t>(size), "%s:%u", host, static_cast<unsigned>(url.port));
}

int http_get_request(const http_url& url, char* out, int size)
{
    char host[ADDRESS_TEXT_SIZE + 6];
    http_host_text(url, host, sizeof host);
    const int length = std::snprintf(out, static_cast<size_t>(size),
                                     "GET %s HTTP/1.1\r\n"
                                     "Host: %s\r\n"
                                     "Connection: close\r\n"
                                     "\r\n",
                                     url.path, host);
    // snprintf returns the length it needed, so a request that was cut short is reported as 0.
    return length > 0 && length < size ? length : 0;
}

// Zero is the starting state: body_begin 0 means that the headers have not ended, which no real
// body offset can be, as it is at least 2.
void http_reader_start(http_reader& reader) { std::memset(&reader, 0, sizeof reader); }

http_answer_state read_http_answer(http_reader& reader, const char* data, int length, bool closed,
                                   int& status, const char*& body, int& body_length)
{
    status = 0;
    if (reader.body_begin == 0) {
        reader.body_begin = find_headers_end(reader, data, length);
        if (reader.body_begin == 0) return closed ? http_refused : http_incomplete;
        // The headers end before the empty line's own line ends.
        int header_end = reader.body_begin - 2;
        // For "HTTP/1.1 200" with two CRLFs the body begins at 16; offset 14 holds the empty
        // line's CR, so the end moves back to 12. With two bare LFs the body begins at 14 and the
        // end is already 12.
        if (data[header_end] == '\r') header_end -= 2;
        read_headers(reader, data, header_end);
    }
    status = reader.status;
    if (reader.headers_bad) return http_refused;
    const int available = length - reader.body_begin;
    if (reader.announced >= 0) {
        // With 10 bytes announced and 7 here, the answer is incomplete while the connection is
        // open and refused once it has closed. Bytes beyond the announced length are left out of
        // the body.
        if (available < reader.announced) return closed ? http_refused : http_incomplete;
        body_length = static_cast<int>(reader.announced);
    } else {
        if (!closed) return http_incomplete;
        body_length = available;
    }
    body = data + reader.body_begin;
    return http_complete;
}

http_answer_state read_http_answer(const char* data, int length, bool closed, int& status,
                                   const char*& body, int& body_length)
{
    http_reader reader;
    http_reader_start(reader);
    return read_http_answer(reader, data, length, closed, status, body, body_length);
}
