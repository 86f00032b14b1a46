#include "options.h"

#include <cstdio>
#include <cstring>

#include "netcheck/stun_message.h"

namespace {

// Reads decimal seconds with at most three decimals ("0.5", "2", "1.25")
// into microseconds. Returns 1, or 0 for any other text.
int read_seconds(const char* text, long long& microseconds)
{
    long long whole = 0;
    long long fraction = 0;
    long long scale = 1000000;
    const char* c = text;
    if (*c < '0' || *c > '9') return 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        whole = whole * 10 + (*c - '0');
        if (whole > 3600) return 0;
    }
    if (*c == '.') {
        ++c;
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

}  // namespace

int read_server_text(const char* text, char (&host)[SERVER_NAME_SIZE], unsigned short& port)
{
    const char* colon = std::strrchr(text, ':');
    const size_t host_length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
    if (host_length == 0 || host_length >= SERVER_NAME_SIZE) return 0;
    std::memcpy(host, text, host_length);
    host[host_length] = '\0';
    port = STUN_DEFAULT_PORT_HOST;
    if (colon == nullptr) return 1;
    const char* digits = colon + 1;
    if (*digits == '\0') return 0;
    long value = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        if (value > 65535) return 0;
    }
    if (value == 0) return 0;
    port = static_cast<unsigned short>(value);
    return 1;
}

int read_options(int argc, char** argv, netcheck_options& options, char (&error)[256])
{
    std::memset(&options, 0, sizeof options);
    options.settings.wait_microseconds = DEFAULT_WAIT_MICROSECONDS;
    options.settings.tcp = true;
    options.settings.lifetime_most_seconds = DEFAULT_LIFETIME_MOST_SECONDS;
    bool only_servers = false;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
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
                options.settings.tcp = true;
            } else if (std::strcmp(word, "--no-tcp") == 0) {
                options.settings.tcp = false;
            } else if (std::strcmp(word, "--lifetime") == 0) {
                options.settings.lifetime = true;
            } else if (std::strcmp(word, "--timeout") == 0 || std::strncmp(word, "--timeout=", 10) == 0) {
                const char* value = word[9] == '=' ? word + 10 : (i + 1 < argc ? argv[++i] : nullptr);
                long long microseconds = 0;
                if (value == nullptr || read_seconds(value, microseconds) == 0 ||
                    microseconds < 10000 || microseconds > 60000000) {
                    std::snprintf(error, sizeof error,
                                  "--timeout takes seconds from 0.01 to 60, as in 0.5 or 2");
                    return 0;
                }
                options.settings.wait_microseconds = microseconds;
            } else {
                std::snprintf(error, sizeof error, "unknown option %.200s", word);
                return 0;
            }
            continue;
        }
        if (options.server_count == MOST_SERVERS) {
            std::snprintf(error, sizeof error, "at most two servers, not %.200s as well", word);
            return 0;
        }
        const int n = options.server_count;
        if (read_server_text(word, options.hosts[n], options.ports[n]) == 0) {
            std::snprintf(error, sizeof error, "not SERVER or SERVER:PORT (port 1 to 65535): %.200s",
                          word);
            return 0;
        }
        options.names[n] = word;
        ++options.server_count;
    }
    if (options.server_count == 0 && !options.help && !options.version) {
        std::snprintf(error, sizeof error, "no server named");
        return 0;
    }
    return 1;
}
