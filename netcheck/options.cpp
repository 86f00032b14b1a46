/*
 * Turns the command line into a netcheck_options and stops at the first word it can't accept, with
 * a message in the caller's buffer. read_options sets the defaults, then walks the words once:
 * options are handled in place or by read_gateway, and other words go to add_server, which uses
 * read_server_text to split host from port. Text is checked for form here and no name is looked
 * up. After a return of 0 the options may be partly filled.
 */
#include "options.h"

#include <cstdio>
#include <cstring>

#include "common/ipv4_address.h"
#include "netcheck/stun_message.h"

namespace {

// A server or gateway must be one host: an answer comes from the address of
// one, and a request to a group would reach every member on a real network.
const char NO_HOST[] = "names no single host (this network, multicast, reserved or broadcast)";

// Reads decimal seconds with at most two digits and three decimals ("0.5",
// "2", "1.25") into microseconds. Returns 1, or 0 for any other text.
int read_seconds(const char* text, long long& microseconds)
{
    // Works in integers, so no rounding occurs. For "1.25" whole is 1, the 2 adds 2 * 100000 and
    // the 5 adds 5 * 10000, which gives 1250000.
    long long whole = 0;
    long long fraction = 0;
    long long scale = 1000000;
    const char* c = text;
    if (*c < '0' || *c > '9') return 0;
    // Two digits at most before the point: the time-out is 60 s at most, and
    // no count of digits can overflow.
    for (int digits = 0; *c >= '0' && *c <= '9'; ++c, ++digits) {
        if (digits == 2) return 0;
        whole = whole * 10 + (*c - '0');
    }
    if (*c == '.') {
        ++c;
        // A point needs a digit on both sides: "1." is refused here and ".5" by the first check.
        if (*c < '0' || *c > '9') return 0;
        for (int digits = 0; *c >= '0' && *c <= '9'; ++c, ++digits) {
            if (digits == 3) return 0;
            scale /= 10;
            fraction += (*c - '0') * scale;
        }
    }
    if (*c != '\0') return 0;
    microseconds = whole * 1000000 + fraction;
    return 1;
}

// True when the text is a host name of RFC 1123: labels of 1 to 63 letters,
// digits and hyphens, neither first nor last a hyphen, joined by dots, 253
// characters at most, the last label not all digits.
bool is_host_name(const char* text)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length > 253) return false;
    size_t label = 0;
    bool all_digits = true;
    char last = '.';
    for (const char* c = text;; ++c) {
        if (*c == '.' || *c == '\0') {
            // An empty label means a leading dot, two dots in a row or a trailing dot, so
            // "example.com." is refused too.
            if (label == 0 || last == '-') return false;
            if (*c == '\0') return !all_digits;
            label = 0;
            all_digits = true;
            last = '.';
            continue;
        }
        const bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        const bool digit = *c >= '0' && *c <= '9';
        if (!letter && !digit && *c != '-') return false;
        if (*c == '-' && label == 0) return false;
        if (!digit) all_digits = false;
        if (++label > 63) return false;
        last = *c;
    }
}

}  // namespace

int read_server_text(const char* text, char (&host)[SERVER_NAME_SIZE], unsigned short& port)
{
    // Splits at the last colon. Any earlier colon stays in the host part, where is_host_name
    // refuses it.
    const char* colon = std::strrchr(text, ':');
    const size_t host_length =
        colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    // A length equal to the buffer's size is refused as well, since the terminating zero needs the
    // last byte.
    if (host_length == 0 || host_length >= SERVER_NAME_SIZE) return 0;
    std::memcpy(host, text, host_length);
    host[host_length] = '\0';
    in_addr address;
    const int length = static_cast<int>(host_length);
    if (read_dotted_quad(host, length, address) == 0 && !is_host_name(host)) return 0;
    // Set before the colon is looked at, so a text without a port returns with the default in
    // place.
    port = STUN_DEFAULT_PORT_HOST;
    if (colon == nullptr) return 1;
    return read_port_text(colon + 1, static_cast<int>(std::strlen(colon + 1)), port);
}

namespace {

// Reads --gateway's value. Returns 1, or 0 with `error` set.
int read_gateway(const char* value, netcheck_options& options, char (&error)[256])
{
    // The value is null when --gateway is the last word. The address is read straight into the
    // options, so gateway_given, set after both checks, is what marks it as usable.
    if (value == nullptr ||
        read_dotted_quad(value, static_cast<int>(std::strlen(value)), options.gateway) == 0) {
        std::snprintf(error, sizeof error, "--gateway takes an IPv4 address");
        return 0;
    }
    if (!names_unicast_host(options.gateway)) {
        std::snprintf(error, sizeof error, "--gateway %.40s %s", value, NO_HOST);
        return 0;
    }
    options.gateway_given = true;
    return 1;
}

// Takes the word as the next server. Returns 1, or 0 with `error` set.
int add_server(const char* word, netcheck_options& options, char (&error)[256])
{
    if (options.server_count == MOST_SERVERS) {
        std::snprintf(error, sizeof error, "at most two servers, not %.200s as well", word);
        return 0;
    }
    // The count doubles as the index of the next free slot. It is raised last, so a refused word
    // may leave text in the slot but isn't counted.
    const int n = options.server_count;
    if (read_server_text(word, options.hosts[n], options.ports[n]) == 0) {
        std::snprintf(error, sizeof error,
                      "not SERVER or SERVER:PORT (an IPv4 address or a host name, port 1 to "
                      "65535): %.120s",
                      word);
        return 0;
    }
    // read_server_text gives back text and no address, so the host is read once more to test the
    // address. A host name fails that reading and passes, having no address to test yet.
    in_addr address;
    const char* host = options.hosts[n];
    if (read_dotted_quad(host, static_cast<int>(std::strlen(host)), address) == 1 &&
        !names_unicast_host(address)) {
        std::snprintf(error, sizeof error, "the server %.40s %s", host, NO_HOST);
        return 0;
    }
    // Points at the argument itself and copies nothing, so argv must outlive the options.
    options.names[n] = word;
    ++options.server_count;
    return 1;
}

}  // namespace

int read_options(int argc, char** argv, netcheck_options& options, char (&error)[256])
{
    // Clears every flag, count and pointer; the lines below set the defaults that aren't zero. The
    // struct must stay plain data for this to hold.
    std::memset(&options, 0, sizeof options);
    options.settings.wait_microseconds = DEFAULT_WAIT_MICROSECONDS;
    options.settings.tcp = true;
    options.settings.lifetime_most_seconds = DEFAULT_LIFETIME_MOST_SECONDS;
    bool only_servers = false;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // A lone "-" is not taken as an option and goes to add_server, which refuses it as a host
        // name. After "--" each word is a server, whatever it begins with.
        if (!only_servers && word[0] == '-' && word[1] != '\0') {
            if (std::strcmp(word, "--") == 0) {
                only_servers = true;
            } else if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0) {
                options.help = true;
            } else if (std::strcmp(word, "--version") == 0) {
                options.version = true;
            } else if (std::strcmp(word, "--json") == 0) {
                options.json = true;
            } else if (std::strcmp(word, "--tcp") == 0) {
                // TCP is on by default, so this matters after an earlier --no-tcp: the later of
                // the two wins.
                options.settings.tcp = true;
            } else if (std::strcmp(word, "--no-tcp") == 0) {
                options.settings.tcp = false;
            } else if (std::strcmp(word, "--peer") == 0 || std::strncmp(word, "--peer=", 7) == 0) {
                // The test above lets through "--peer" or "--peer=...", so index 6 holds either
                // the terminating zero or the equals sign. In the first case the next word is
                // consumed as the value even if it begins with a hyphen: "--peer --json" names a
                // file "--json".
                const char* value =
                    word[6] == '=' ? word + 7 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr || *value == '\0') {
                    std::snprintf(error, sizeof error,
                                  "--peer takes the file of the other host's "
                                  "--json report");
                    return 0;
                }
                // Points into argv, as the server names do.
                options.peer_file = value;
            } else if (std::strcmp(word, "--no-port-mapping") == 0) {
                options.no_port_mapping = true;
            } else if (std::strcmp(word, "--gateway") == 0 ||
                       std::strncmp(word, "--gateway=", 10) == 0) {
                const char* value =
                    word[9] == '=' ? word + 10 : (i + 1 < argc ? argv[++i] : nullptr);
                if (read_gateway(value, options, error) == 0) return 0;
            } else if (std::strcmp(word, "--lifetime") == 0) {
                options.settings.lifetime = true;
            } else if (std::strcmp(word, "--timeout") == 0 ||
                       std::strncmp(word, "--timeout=", 10) == 0) {
                const char* value =
                    word[9] == '=' ? word + 10 : (i + 1 < argc ? argv[++i] : nullptr);
                long long microseconds = 0;
                // The null test must come first, because read_seconds reads the first character at
                // once. Both limits are themselves allowed: "0.1" gives 100000 and passes, "0.099"
                // gives 99000 and fails.
                if (value == nullptr || read_seconds(value, microseconds) == 0 ||
                    microseconds < LEAST_WAIT_MICROSECONDS ||
                    microseconds > MOST_WAIT_MICROSECONDS) {
                    std::snprintf(error, sizeof error,
                                  "--timeout takes seconds from 0.1 to 60, as in 0.5 or 2");
                    return 0;
                }
                options.settings.wait_microseconds = microseconds;
            } else {
                std::snprintf(error, sizeof error, "unknown option %.200s", word);
                return 0;
            }
            continue;
        }
        if (add_server(word, options, error) == 0) return 0;
    }
    // Help and version need no server, but a wrong word elsewhere on the line has already returned
    // 0 by now.
    if (options.server_count == 0 && !options.help && !options.version) {
        std::snprintf(error, sizeof error, "no server named");
        return 0;
    }
    return 1;
}
