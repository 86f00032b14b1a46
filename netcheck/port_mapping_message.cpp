/*
 * Builds and reads the messages of three ways to ask a gateway for its public address: NAT-PMP,
 * PCP and UPnP. It opens no socket and keeps no state between calls; the caller sends what the
 * writers produce and hands received bytes to the readers. NAT-PMP and PCP need one request and
 * one answer each, and a PCP answer is matched against the request that was sent. UPnP is a chain:
 * the SSDP answer gives the description's URL, the description fetched from there gives a service
 * type and control URL, and the SOAP answer from that URL gives the address. Text readers work on
 * byte ranges with explicit lengths, since received data has no terminating zero.
 */
#include "port_mapping_message.h"

#include <cstdio>
#include <cstring>

#include "netcheck/big_endian.h"

namespace {

constexpr int NATPMP_VERSION = 0;
constexpr int NATPMP_ANSWER_BIT = 128;
// A refusal ends after version, opcode, 16-bit result and 32-bit epoch; a success adds the four
// address bytes, which makes 12.
constexpr int NATPMP_REFUSAL_LENGTH = 8;
constexpr int NATPMP_SUCCESS_LENGTH = 12;

constexpr int PCP_VERSION = 2;
constexpr int PCP_ANSWER_BIT = 0x80;
constexpr int PCP_OPCODE_MAP = 1;

// The search names version 1, while answers are matched by the prefix without a number, so a
// gateway that reports version 2 of the device is accepted too.
const char IGD_SEARCH_TARGET[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const char IGD_DEVICE_PREFIX[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:";

// The services that answer GetExternalIPAddress, in the order they are preferred.
const char* const WAN_SERVICES[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// A Content-Length above this is not a device description or a SOAP answer.
constexpr long MOST_BODY_LENGTH = 1000000;

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `length` bytes at `text` begin with `prefix`, compared case-blind.
bool starts_with_blind(const char* text, int length, const char* prefix)
{
    const int n = static_cast<int>(std::strlen(prefix));
    // Checked before the loop, which would otherwise read past the end of a text shorter than the
    // prefix.
    if (length < n) return false;
    for (int i = 0; i < n; ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool equal_blind(const char* text, int length, const char* word)
{
    // With the lengths equal, a matching prefix is the whole word.
    return static_cast<int>(std::strlen(word)) == length && starts_with_blind(text, length, word);
}

// The offset of `needle` in data[from, length), or -1.
int find_text(const char* data, int length, int from, const char* needle)
{
    const int n = static_cast<int>(std::strlen(needle));
    // The bound keeps the whole needle inside the data; a needle longer than what remains skips
    // the loop and gives -1. The comparison is case-sensitive.
    for (int i = from; i + n <= length; ++i)
        if (std::memcmp(data + i, needle, static_cast<size_t>(n)) == 0) return i;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims spaces and line ends from both sides of [begin, end).
void trim(const char* data, int& begin, int& end)
{
    while (begin < end && is_space(data[begin])) ++begin;
    while (end > begin && is_space(data[end - 1])) --end;
}

// Finds the header `name` among the header lines of an HTTP message (after
// its first line, up to the empty line). Returns 1 with the trimmed value's
// offset and length, or 0.
int find_header(const char* data, int length, const char* name, int& value, int& value_length)
{
    int line = 0;
    bool first = true;
    while (line < length) {
        int end = line;
        while (end < length && data[end] != '\n') ++end;
        // A line may end in CR LF or a bare LF. The last line may also have no line end, as when
        // read_http_answer passes only the bytes before the empty line.
        int line_end = end;
        if (line_end > line && data[line_end - 1] == '\r') --line_end;
        if (!first) {
            if (line_end == line) return 0;  // the end of the headers
            int colon = line;
            while (colon < line_end && data[colon] != ':') ++colon;
            int name_begin = line;
            int name_end = colon;
            trim(data, name_begin, name_end);
            // A line without a colon leaves `colon` at `line_end` and is passed over. When a
            // header occurs twice, the first one wins. The offset returned counts from `data`, not
            // from the line.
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

// Reads the status line "HTTP/1.x NNN ..." into its code. Returns 1, or 0.
int read_status(const char* data, int length, int& status)
{
    // The shortest status line accepted, "HTTP/1.1 200", is exactly 12 bytes, so the fixed
    // positions read below are inside the data.
    if (length < 12 || std::memcmp(data, "HTTP/1.", 7) != 0) return 0;
    if (data[7] < '0' || data[7] > '9' || data[8] != ' ') return 0;
    status = 0;
    for (int i = 9; i < 12; ++i) {
        if (data[i] < '0' || data[i] > '9') return 0;
        status = status * 10 + (data[i] - '0');
    }
    // The code must end after three digits: "HTTP/1.1 2000" is turned down, and a line without a
    // reason phrase is accepted.
    return length == 12 || data[12] == ' ' || data[12] == '\r' || data[12] == '\n' ? 1 : 0;
}

// True for a path of printable ASCII without spaces that fits a URL's path.
bool is_path(const char* text, int length)
{
    // The length stays below UPNP_TEXT_SIZE to leave room for the terminating zero that callers
    // add after copying the path.
    if (length <= 0 || length >= UPNP_TEXT_SIZE) return false;
    for (int i = 0; i < length; ++i)
        if (text[i] <= ' ' || text[i] > '~') return false;
    return true;
}

// The text of the first element <name>...</name> in data[from, length):
// plain text, trimmed, with no markup or entity in it. Returns 1, or 0.
int element_text(const char* data, int length, const char* name, int& text, int& text_length)
{
    // The names are short literals from this file, so both tags fit. Only the bare tag matches: an
    // element with attributes or a namespace prefix on its own tag is not found.
    char open[64];
    char close[64];
    std::snprintf(open, sizeof open, "<%s>", name);
    std::snprintf(close, sizeof close, "</%s>", name);
    const int at = find_text(data, length, 0, open);
    if (at < 0) return 0;
    int begin = at + static_cast<int>(std::strlen(open));
    int end = find_text(data, length, begin, close);
    // An element that is opened but not closed within the range counts as absent. An empty one is
    // found, with a length of 0, and callers have to cope with that.
    if (end < 0) return 0;
    trim(data, begin, end);
    for (int i = begin; i < end; ++i)
        if (data[i] == '<' || data[i] == '&') return 0;
    text = begin;
    text_length = end - begin;
    return 1;
}

}  // namespace

void natpmp_external_address_request(unsigned char (&out)[NATPMP_REQUEST_LENGTH])
{
    out[0] = NATPMP_VERSION;
    out[1] = 0;  // opcode 0: the external address
}

mapping_message_verdict natpmp_read_answer(const unsigned char* data, int length,
                                           natpmp_answer& answer)
{
    // Two bytes are enough to tell a NAT-PMP answer from other traffic; only after that does a
    // short length count as malformed.
    if (length < 2 || data[0] != NATPMP_VERSION || data[1] != NATPMP_ANSWER_BIT)
        return message_not_ours;
    if (length < NATPMP_REFUSAL_LENGTH) return message_malformed;
    std::memset(&answer, 0, sizeof answer);
    answer.result_code = static_cast<int>(read_16(data + 2));
    answer.epoch_seconds = read_32(data + 4);
    // Returns before the success length is checked, because a refusal carries no address and may
    // end after 8 bytes. `external` then stays zero from the memset.
    if (answer.result_code != 0) return message_taken;
    if (length < NATPMP_SUCCESS_LENGTH) return message_malformed;
    // Copied without a byte swap: both the packet and in_addr hold the address in network order.
    std::memcpy(&answer.external.s_addr, data + 8, 4);
    return message_taken;
}

const char* natpmp_result_text(int result_code)
{
    switch (result_code) {
        case 0:
            return "success";
        case 1:
            return "unsupported version";
        case 2:
            return "not authorized or refused";
        case 3:
            return "network failure";
        case 4:
            return "out of resources";
        case 5:
            return "unsupported opcode";
        default:
            return "unknown result";
    }
}

void pcp_write_map(const pcp_map_request& request, unsigned char (&out)[PCP_MAP_LENGTH])
{
    // Clears the reserved fields, the suggested external port and the leading zeros of both
    // IPv4-mapped addresses, so that only the other bytes need to be set below.
    std::memset(out, 0, sizeof out);
    out[0] = PCP_VERSION;
    out[1] = PCP_OPCODE_MAP;
    // A lifetime of 0 turns the same message into PCP's deletion, which has to repeat the nonce,
    // protocol and internal port of the mapping it removes.
    write_32(out + 4, request.lifetime_seconds);
    // The client's IPv4 address as an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
    out[18] = 0xff;
    out[19] = 0xff;
    // The client address field covers bytes 8 to 23, so its ffff marker falls on bytes 18 and 19
    // and the IPv4 address on the last four.
    std::memcpy(out + 20, &request.client.s_addr, 4);
    std::memcpy(out + 24, request.nonce.bytes, PCP_NONCE_LENGTH);
    out[36] = static_cast<unsigned char>(request.protocol);
    write_16(out + 40, request.internal_port);
    // No suggested external port; ::ffff:0.0.0.0 asks for any IPv4 address.
    out[54] = 0xff;
    out[55] = 0xff;
}

mapping_message_verdict pcp_read_map_answer(const unsigned char* data, int length,
                                            const pcp_map_request& request, pcp_answer& answer)
{
    // Four bytes cover the version, opcode and result, all that is read before the full header
    // length is checked. Without the answer bit it is a request, not an answer.
    if (length < 4 || (data[1] & PCP_ANSWER_BIT) == 0) return message_not_ours;
    // From here on `answer` is cleared and filled step by step, so its contents mean something
    // only when message_taken is returned.
    std::memset(&answer, 0, sizeof answer);
    // A server of another version refuses ours with result 1 in byte 3
    // after a zero byte: PCP's form (reserved, result) and NAT-PMP's 16-bit
    // result code alike (RFC 6887 9).
    if (data[0] != PCP_VERSION) {
        if (data[2] != 0 || data[3] != PCP_UNSUPPORTED_VERSION) return message_not_ours;
        // Keeps the server's own version number for the caller. The lifetime and epoch stay 0,
        // since the rest of the message may have another layout.
        answer.version = data[0];
        answer.result_code = PCP_UNSUPPORTED_VERSION;
        return message_taken;
    }
    if ((data[1] & ~PCP_ANSWER_BIT) != PCP_OPCODE_MAP) return message_not_ours;
    // PCP messages have a size limit and a length that is a multiple of 4.
    if (length < PCP_HEADER_LENGTH || length > PORT_MAPPING_ANSWER_MAX || length % 4 != 0)
        return message_malformed;
    answer.version = PCP_VERSION;
    answer.result_code = data[3];
    answer.lifetime_seconds = read_32(data + 4);
    answer.epoch_seconds = read_32(data + 8);
    // A version refusal may stop after the common header. It is taken without the nonce check
    // below, because it has no MAP part to compare.
    if (length < PCP_MAP_LENGTH)
        return answer.result_code == PCP_UNSUPPORTED_VERSION ? message_taken : message_malformed;
    // Nonce, protocol and internal port together tie the answer to this request. One that belongs
    // to another mapping is reported as not ours, so the caller can go on waiting.
    if (std::memcmp(data + 24, request.nonce.bytes, PCP_NONCE_LENGTH) != 0 ||
        data[36] != request.protocol || read_16(data + 40) != request.internal_port)
        return message_not_ours;
    // Options: code, reserved, a 16-bit length, the data padded to 4 bytes.
    for (int at = PCP_MAP_LENGTH; at < length;) {
        if (length - at < 4) return message_malformed;
        const int option_length = static_cast<int>(read_16(data + at + 2));
        // Rounds up to a multiple of 4: a length of 5 gives (5 + 3) / 4 * 4 = 8, and the next
        // option starts 12 bytes after this one, its 4-byte header included.
        const int padded = (option_length + 3) / 4 * 4;
        // Compared before `at` moves, so an option that claims more than is left cannot carry the
        // walk past the end.
        if (padded > length - at - 4) return message_malformed;
        at += 4 + padded;
    }
    // Comes after the option walk, so a refusal with broken options is malformed, not taken. The
    // external port and address are read only from a success.
    if (answer.result_code != 0) return message_taken;
    static const unsigned char IPV4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    answer.external_port = static_cast<unsigned short>(read_16(data + 42));
    // The external address field holds 16 bytes, 44 to 59. If it is not an IPv4-mapped address,
    // the answer is still taken, but `has_external` stays false.
    if (std::memcmp(data + 44, IPV4_MAPPED, sizeof IPV4_MAPPED) == 0) {
        answer.has_external = true;
        std::memcpy(&answer.external.s_addr, data + 56, 4);
    }
    return message_taken;
}

const char* pcp_result_text(int result_code)
{
    // Indexed by result code, so the order must follow the protocol's numbering: code 8 gives
    // "NO_RESOURCES". Codes outside the table get a fixed text, so the result is never null.
    static const char* const NAMES[] = {
        "SUCCESS",          "UNSUPP_VERSION",         "NOT_AUTHORIZED",   "MALFORMED_REQUEST",
        "UNSUPP_OPCODE",    "UNSUPP_OPTION",          "MALFORMED_OPTION", "NETWORK_FAILURE",
        "NO_RESOURCES",     "UNSUPP_PROTOCOL",        "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
        "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS",
    };
    if (result_code < 0 || result_code >= static_cast<int>(sizeof NAMES / sizeof NAMES[0]))
        return "unknown result";
    return NAMES[result_code];
}

int ssdp_search_request(char* out, int size)
{
    // snprintf returns the length the whole text needs, so a value of `size` or more means it was
    // cut. The function then returns 0 and the buffer must not be sent.
    const int length = std::snprintf(out, static_cast<size_t>(size),
                                     "M-SEARCH * HTTP/1.1\r\n"
                                     "HOST: 239.255.255.250:1900\r\n"
                                     "MAN: \"ssdp:discover\"\r\n"
                                     "MX: 1\r\n"
                                     "ST: %s\r\n"
                                     "\r\n",
                                     IGD_SEARCH_TARGET);
    return length > 0 && length < size ? length : 0;
}

mapping_message_verdict ssdp_read_answer(const char* data, int length, http_url& location)
{
    int status = 0;
    // SSDP answers use HTTP's status line and headers, so the same helpers read them.
    if (read_status(data, length, status) == 0 || status != 200) return message_not_ours;
    int value = 0;
    int value_length = 0;
    // Other devices may answer too. One without a gateway's search target is not ours, while a
    // gateway whose LOCATION is missing or unreadable is malformed.
    if (find_header(data, length, "ST", value, value_length) == 0 ||
        !starts_with_blind(data + value, value_length, IGD_DEVICE_PREFIX))
        return message_not_ours;
    if (find_header(data, length, "LOCATION", value, value_length) == 0) return message_malformed;
    return read_http_url(data + value, value_length, location) == 1 ? message_taken
                                                                    : message_malformed;
}

int read_ipv4_text(const char* text, int length, in_addr& address)
{
    unsigned long value = 0;
    int at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= length || text[at] != '.') return 0;
            ++at;
        }
        const int begin = at;
        unsigned long number = 0;
        // Takes at most three digits per part. With a fourth, the next check finds a digit where a
        // dot or the end of the text must be, and the address is refused.
        while (at < length && at - begin < 3 && text[at] >= '0' && text[at] <= '9')
            number = number * 10 + static_cast<unsigned long>(text[at++] - '0');
        if (at == begin || number > 255 || (text[begin] == '0' && at - begin > 1)) return 0;
        value = (value << 8) | number;
    }
    // Anything after the fourth part fails the whole text, and `address` is written only on
    // success.
    if (at != length) return 0;
    address.s_addr = htonl(static_cast<std::uint32_t>(value));
    return 1;
}

int read_http_url(const char* text, int length, http_url& url)
{
    // Only plain http with a numeric IPv4 host is accepted, so no name lookup is ever needed. A
    // wrong scheme leaves `url` untouched; later failures leave it cleared or partly filled.
    if (!starts_with_blind(text, length, "http://")) return 0;
    int at = 7;
    const int host_begin = at;
    while (at < length && text[at] != ':' && text[at] != '/') ++at;
    std::memset(&url, 0, sizeof url);
    if (read_ipv4_text(text + host_begin, at - host_begin, url.host) == 0) return 0;
    long port = 80;
    if (at < length && text[at] == ':') {
        ++at;
        const int digits = at;
        port = 0;
        // Stops once the port exceeds 65535, so a long run of digits cannot overflow: "70000" ends
        // the loop at 70000 and is refused below.
        while (at < length && text[at] >= '0' && text[at] <= '9' && port <= 65535)
            port = port * 10 + (text[at++] - '0');
        if (at == digits || port < 1 || port > 65535) return 0;
    }
    url.port = static_cast<unsigned short>(port);
    // A URL that ends after the host or port gets the path "/". Every URL read here therefore has
    // a path that starts with a slash, which upnp_read_description relies on.
    if (at == length) {
        std::memcpy(url.path, "/", 2);
        return 1;
    }
    if (text[at] != '/' || !is_path(text + at, length - at)) return 0;
    std::memcpy(url.path, text + at, static_cast<size_t>(length - at));
    url.path[length - at] = '\0';
    return 1;
}

namespace {

// The URL's host as the Host header gives it, "a.b.c.d".
void url_host_text(const http_url& url, char (&host)[ADDRESS_TEXT_SIZE])
{
    endpoint_record e;
    std::memset(&e, 0, sizeof e);
    // Only the address is filled in; callers print the port themselves.
    e.sin_addr = url.host;
    address_text(e, host);
}

}  // namespace

int http_get_request(const http_url& url, char* out, int size)
{
    char host[ADDRESS_TEXT_SIZE];
    url_host_text(url, host);
    // "Connection: close" asks the server to close after its answer, which is how read_http_answer
    // finds the end of a body without a Content-Length.
    const int length = std::snprintf(out, static_cast<size_t>(size),
                                     "GET %s HTTP/1.1\r\n"
                                     "Host: %s:%u\r\n"
                                     "Connection: close\r\n"
                                     "\r\n",
                                     url.path, host, static_cast<unsigned>(url.port));
    return length > 0 && length < size ? length : 0;
}

int upnp_external_address_request(const http_url& url, const char* service_type, char* out,
                                  int size)
{
    char body[600];
    // The body is built first because the header has to announce its exact length. A service type
    // too long for the buffer gives 0, not a cut envelope.
    const int body_length = std::snprintf(
        body, sizeof body,
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<s:Body><u:GetExternalIPAddress xmlns:u=\"%s\"></u:GetExternalIPAddress></s:Body>"
        "</s:Envelope>\r\n",
        service_type);
    if (body_length <= 0 || body_length >= static_cast<int>(sizeof body)) return 0;
    char host[ADDRESS_TEXT_SIZE];
    url_host_text(url, host);
    // The service type stands in both the SOAPAction header and the body's namespace, and must be
    // the one the description listed with this control URL.
    const int length = std::snprintf(out, static_cast<size_t>(size),
                                     "POST %s HTTP/1.1\r\n"
                                     "Host: %s:%u\r\n"
                                     "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                                     "SOAPAction: \"%s#GetExternalIPAddress\"\r\n"
                                     "Content-Length: %d\r\n"
                                     "Connection: close\r\n"
                                     "\r\n"
                                     "%s",
                                     url.path, host, static_cast<unsigned>(url.port), service_type,
                                     body_length, body);
    return length > 0 && length < size ? length : 0;
}

http_answer_state read_http_answer(const char* data, int length, bool closed, int& status,
                                   const char*& body, int& body_length)
{
    // Stays 0 until a status line has been read, so the caller can tell an HTTP error, which
    // leaves its code here, from an answer that is not HTTP.
    status = 0;
    int header_end = find_text(data, length, 0, "\r\n\r\n");
    int separator = 4;
    const int bare = find_text(data, length, 0, "\n\n");
    // Takes whichever empty line comes first. An LF-only header may be followed by a body that
    // contains CR LF CR LF, and that must not be taken for the end of the headers.
    if (header_end < 0 || (bare >= 0 && bare < header_end)) {
        header_end = bare;
        separator = 2;
    }
    // Without the end of the headers, more data may still come; once the connection is closed,
    // none will.
    if (header_end < 0) return closed ? http_refused : http_incomplete;
    int code = 0;
    if (read_status(data, header_end, code) == 0) return http_refused;
    status = code;
    if (code != 200) return http_refused;
    int value = 0;
    int value_length = 0;
    // Chunked and other encodings are refused, because their framing bytes would be mixed into the
    // body and are not decoded here.
    if (find_header(data, header_end, "Transfer-Encoding", value, value_length) == 1 &&
        !equal_blind(data + value, value_length, "identity"))
        return http_refused;
    const int body_begin = header_end + separator;
    const int available = length - body_begin;
    if (find_header(data, header_end, "Content-Length", value, value_length) == 1) {
        long announced = 0;
        if (value_length == 0) return http_refused;
        for (int i = 0; i < value_length; ++i) {
            const char c = data[value + i];
            if (c < '0' || c > '9') return http_refused;
            // The limit is tested after each digit, so the number is at most 1000000 before it is
            // multiplied and cannot overflow. A sign or a space inside the value is refused.
            announced = announced * 10 + (c - '0');
            if (announced > MOST_BODY_LENGTH) return http_refused;
        }
        // With a Content-Length the answer is complete as soon as enough bytes are there, even on
        // an open connection, and bytes beyond it are ignored. If the connection closes early, the
        // answer is refused as cut short.
        if (available < announced) return closed ? http_refused : http_incomplete;
        body = data + body_begin;
        body_length = static_cast<int>(announced);
        return http_complete;
    }
    // Without a Content-Length only the close marks the end of the body.
    if (!closed) return http_incomplete;
    // `body` points into the caller's buffer, so it is valid only as long as that buffer is left
    // unchanged.
    body = data + body_begin;
    body_length = available;
    return http_complete;
}

int upnp_read_description(const char* body, int length, const http_url& location,
                          char (&service_type)[UPNP_TEXT_SIZE], http_url& control)
{
    // The outer loop runs over the preferences, not the document: a WANIPConnection:2 listed last
    // still wins over a WANPPPConnection:1 listed first. A service that fails a check is skipped
    // and the search goes on.
    for (const char* wanted : WAN_SERVICES) {
        for (int at = find_text(body, length, 0, "<service>"); at >= 0;
             at = find_text(body, length, at + 1, "<service>")) {
            const int end = find_text(body, length, at, "</service>");
            if (end < 0) break;
            // Confines both element searches to this service, so a missing controlURL is not
            // filled in from the next one.
            const char* block = body + at;
            const int block_length = end - at;
            int text = 0;
            int text_length = 0;
            if (element_text(block, block_length, "serviceType", text, text_length) == 0 ||
                static_cast<int>(std::strlen(wanted)) != text_length ||
                std::memcmp(block + text, wanted, static_cast<size_t>(text_length)) != 0)
                continue;
            if (element_text(block, block_length, "controlURL", text, text_length) == 0) continue;
            const char* url = block + text;
            if (starts_with_blind(url, text_length, "http://")) {
                // An absolute control URL must name the host and port the description came from.
                // read_http_url writes to `control` before this is known, so `control` must not be
                // the same object as `location`, and it means nothing when 0 is returned.
                if (read_http_url(url, text_length, control) == 0 ||
                    control.host.s_addr != location.host.s_addr || control.port != location.port)
                    continue;
            } else {
                // A path, absolute or relative to the description's folder.
                control = location;
                int folder = 0;
                if (text_length > 0 && url[0] != '/') {
                    // With a description at "/igd/desc.xml" the last slash is at 4, so `folder` is
                    // 5 and "ctl/IPConn" becomes "/igd/ctl/IPConn". A URL that starts with a slash
                    // keeps folder 0 and replaces the whole path.
                    folder = static_cast<int>(std::strrchr(location.path, '/') - location.path) + 1;
                }
                // Folder, URL and terminating zero must fit together. An empty controlURL fails in
                // is_path and the service is skipped.
                if (folder + text_length >= UPNP_TEXT_SIZE || !is_path(url, text_length)) continue;
                std::memcpy(control.path + folder, url, static_cast<size_t>(text_length));
                control.path[folder + text_length] = '\0';
            }
            // Written only once a control URL has been accepted, so the type and the URL belong to
            // the same service.
            std::snprintf(service_type, sizeof service_type, "%s", wanted);
            return 1;
        }
    }
    return 0;
}

int upnp_read_external_address(const char* body, int length, in_addr& external)
{
    int text = 0;
    int text_length = 0;
    // Looks for the element anywhere in the SOAP body, without checking the envelope around it. An
    // empty element, as from a gateway with no address to give, is found but fails as an IPv4
    // address, so it gives 0 as well.
    if (element_text(body, length, "NewExternalIPAddress", text, text_length) == 0) return 0;
    return read_ipv4_text(body + text, text_length, external);
}
