#include "options.h"

#include <cstdio>
#include <cstring>

#include "common/ipv4_address.h"

namespace {

constexpr int DEFAULT_WAIT_SECONDS = 10;
constexpr int LONGEST_WAIT_SECONDS = 86400;

// True when `text` is `lower` in any mix of ASCII letter case.
bool is_word_any_case(const char* text, const char* lower)
{
    for (; *lower != '\0'; ++text, ++lower) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *lower) return false;
    }
    return *text == '\0';
}

// Reads a whole number from 1 to `most`: decimal digits only. Returns 1 or 0.
int read_bounded_number(const char* text, long most, long& value)
{
    if (*text == '\0') return 0;
    value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        if (value > most) return 0;
    }
    return value == 0 ? 0 : 1;
}

// Reads -w's SECONDS: decimal digits only, 1 to a day. Returns 1 or 0.
int read_wait(const char* text, int& seconds)
{
    long value = 0;
    if (read_bounded_number(text, LONGEST_WAIT_SECONDS, value) == 0) return 0;
    seconds = static_cast<int>(value);
    return 1;
}

// Reads [HOST:]PORT into the options' local host and port. Without a HOST,
// `default_host` is taken, or the text is refused when there is none.
int read_local_endpoint(const char* text, const char* default_host, cat_options& options)
{
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) {
        if (default_host == nullptr) return 0;
        std::snprintf(options.local_host, sizeof options.local_host, "%s", default_host);
        return read_port(text, options.local_port);
    }
    const size_t host_length = static_cast<size_t>(colon - text);
    if (host_length == 0 || host_length >= sizeof options.local_host) return 0;
    std::memcpy(options.local_host, text, host_length);
    options.local_host[host_length] = '\0';
    return read_port(colon + 1, options.local_port);
}

// Notes the one way of joining the path that an option chooses. Returns 0
// when another option chose one already.
int choose_local(cat_options& options, local_kind kind, char (&error)[256])
{
    if (options.local != local_kind::standard_streams) {
        std::snprintf(error, sizeof error, "-e, --to and --listen exclude each other");
        return 0;
    }
    options.local = kind;
    return 1;
}

}  // namespace

int read_port(const char* text, unsigned short& port)
{
    return read_port_text(text, static_cast<int>(std::strlen(text)), port);
}

int read_cat_options(int argc, char** argv, cat_options& options, char (&error)[256])
{
    std::memset(&options, 0, sizeof options);
    options.wait_seconds = DEFAULT_WAIT_SECONDS;
    options.local = local_kind::standard_streams;
    const char* words[3];
    int word_count = 0;
    bool options_ended = false;

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const bool is_option = !options_ended && argument[0] == '-' && argument[1] != '\0';
        if (!is_option) {
            if (word_count == 3) {
                std::snprintf(error, sizeof error, "too many arguments: %s", argument);
                return 0;
            }
            words[word_count++] = argument;
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            options_ended = true;
            continue;
        }
        if (std::strcmp(argument, "-v") == 0) {
            options.verbose = true;
            continue;
        }
        const bool takes_value =
            std::strcmp(argument, "-w") == 0 || std::strcmp(argument, "-e") == 0 ||
            std::strcmp(argument, "--to") == 0 || std::strcmp(argument, "--listen") == 0;
        if (!takes_value) {
            std::snprintf(error, sizeof error, "unknown option %s", argument);
            return 0;
        }
        if (i + 1 == argc) {
            std::snprintf(error, sizeof error, "%s needs a value", argument);
            return 0;
        }
        const char* value = argv[++i];
        if (std::strcmp(argument, "-w") == 0) {
            if (read_wait(value, options.wait_seconds) == 0) {
                std::snprintf(error, sizeof error, "-w takes whole seconds from 1 to %d, not %s",
                              LONGEST_WAIT_SECONDS, value);
                return 0;
            }
        } else if (std::strcmp(argument, "-e") == 0) {
            if (choose_local(options, local_kind::command, error) == 0) return 0;
            if (*value == '\0') {
                std::snprintf(error, sizeof error, "-e needs a command");
                return 0;
            }
            options.command = value;
        } else if (std::strcmp(argument, "--to") == 0) {
            if (choose_local(options, local_kind::connect_to, error) == 0) return 0;
            if (read_local_endpoint(value, nullptr, options) == 0) {
                std::snprintf(error, sizeof error, "--to takes HOST:PORT, not %s", value);
                return 0;
            }
        } else {
            if (choose_local(options, local_kind::listen_on, error) == 0) return 0;
            if (read_local_endpoint(value, "127.0.0.1", options) == 0) {
                std::snprintf(error, sizeof error, "--listen takes [ADDRESS:]PORT, not %s", value);
                return 0;
            }
        }
    }

    if (word_count < 2) {
        std::snprintf(error, sizeof error, "the server's HOST and PORT are needed");
        return 0;
    }
    options.server_host = words[0];
    if (read_port(words[1], options.server_port) == 0) {
        std::snprintf(error, sizeof error, "PORT is a number from 1 to 65535, not %s", words[1]);
        return 0;
    }
    if (word_count == 3) {
        options.tcp = is_word_any_case(words[2], "tcp");
        if (!options.tcp && !is_word_any_case(words[2], "udp")) {
            std::snprintf(error, sizeof error, "the transport is tcp or udp, not %s", words[2]);
            return 0;
        }
    }
    return 1;
}
