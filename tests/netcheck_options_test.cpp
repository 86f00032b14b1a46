// The network check's command line. Plain functions, no sockets: these run
// on Windows too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netcheck/options.h"

namespace {

// One server text and what read_server_text must make of it. host and port are compared only where
// valid is true; the refused rows carry "" and 0 just to fill the fields.
struct server_case {
    const char* text;
    bool valid;
    const char* host;
    unsigned short port;
};

// A text without a port must come back with 3478. The port's range is pinned from both sides: 1
// and 65535 are taken, 0 and 65536 refused. The port of twenty nines is larger than 64 bits can
// hold, so a reader that let the sum wrap round could land on a number in range.
const server_case SERVER_CASES[] = {
    {"192.0.2.10", true, "192.0.2.10", 3478},
    {"192.0.2.10:3479", true, "192.0.2.10", 3479},
    {"stun.example.net:65535", true, "stun.example.net", 65535},
    {"host:1", true, "host", 1},
    {"host:0", false, "", 0},
    {"host:65536", false, "", 0},
    {"host:", false, "", 0},
    {":3478", false, "", 0},
    {"", false, "", 0},
    {"host:34x", false, "", 0},
    {"host:+3478", false, "", 0},
    {"host: 3478", false, "", 0},
    {"host:99999999999999999999", false, "", 0},
    {"stun-1.example.net", true, "stun-1.example.net", 3478},
    {"0.0.0.0", true, "0.0.0.0", 3478},
    // Nothing but a dotted quad or an RFC 1123 host name: no trailing words,
    // no octal or short forms that a lenient reader would take, no bytes
    // outside ASCII.
    {"127.0.0.1 junk:3478", false, "", 0},
    {"127.0.0.1 junk", false, "", 0},
    {"010.0.0.1", false, "", 0},
    {"127.1", false, "", 0},
    {"256.0.0.1", false, "", 0},
    {"1.2.3.4.", false, "", 0},
    {"0x7f.0.0.1", false, "", 0},
    {"st\xc3\xbcn.example", false, "", 0},
    {"host_name", false, "", 0},
    {"-host", false, "", 0},
    {"host-", false, "", 0},
    {"a..b", false, "", 0},
    {"host\tname", false, "", 0},
};

TEST(NetcheckServerText, ReadsHostAndStrictPort)
{
    for (const server_case& row : SERVER_CASES) {
        char host[SERVER_NAME_SIZE];
        unsigned short port = 0;
        // host goes in uninitialised, so its text means something only after a return of 1.
        const int read = read_server_text(row.text, host, port);
        EXPECT_EQ(row.valid ? 1 : 0, read) << row.text;
        // Both conditions are needed: when a good row is wrongly refused, host may never have been
        // written, and comparing it would read indeterminate bytes.
        if (row.valid && read == 1) {
            EXPECT_STREQ(row.host, host) << row.text;
            EXPECT_EQ(row.port, port) << row.text;
        }
    }
    char host[SERVER_NAME_SIZE];
    unsigned short port = 0;
    // SERVER_NAME_SIZE letters are the first length that leaves no room for the terminator. The
    // name must be refused, not cut to fit.
    const std::string too_long(SERVER_NAME_SIZE, 'a');
    EXPECT_EQ(0, read_server_text(too_long.c_str(), host, port));
}

// Runs read_options over the words (the program's name first).
int read_words(std::vector<std::string> words, netcheck_options& options, std::string& error)
{
    // The name goes in before any pointer is taken, because an insertion moves the strings and
    // would leave earlier pointers dangling.
    words.insert(words.begin(), "netcheck");
    std::vector<char*> argv;
    // The loop runs by reference so that the pointers lead into words itself; a copy would be gone
    // after each turn.
    for (std::string& word : words) argv.push_back(&word[0]);
    // A closing null pointer, as main gets it. The count passed on is words.size(), which includes
    // the program's name but not this entry.
    argv.push_back(nullptr);
    // Starting empty lets a caller tell that read_options wrote a message.
    char message[256] = "";
    // read_options keeps pointers into argv for the names: copy them out here.
    const int result = read_options(static_cast<int>(words.size()), argv.data(), options, message);
    error = message;
    // The words die when this function returns, so the pointers to them are cleared. This runs
    // after a refusal too, so server_count and peer_file need meaningful values whatever the
    // result.
    for (int i = 0; i < options.server_count; ++i) options.names[i] = nullptr;
    // Static, so that the text outlives the call. It holds one name: the next call with a peer
    // file overwrites what an earlier options.peer_file points to.
    static std::string peer_file;
    if (options.peer_file != nullptr) {
        peer_file = options.peer_file;
        options.peer_file = peer_file.c_str();
    }
    return result;
}

TEST(NetcheckOptions, DefaultsAndEveryOption)
{
    netcheck_options options;
    std::string error;
    ASSERT_EQ(1, read_words({"192.0.2.10"}, options, error));
    EXPECT_EQ(1, options.server_count);
    EXPECT_TRUE(options.settings.tcp);
    EXPECT_FALSE(options.json);
    EXPECT_FALSE(options.settings.lifetime);
    EXPECT_EQ(DEFAULT_WAIT_MICROSECONDS, options.settings.wait_microseconds);

    ASSERT_EQ(1, read_words({"--json", "--no-tcp", "--timeout", "0.25", "--lifetime", "a:1", "b"},
                            options, error));
    EXPECT_TRUE(options.json);
    EXPECT_FALSE(options.settings.tcp);
    EXPECT_TRUE(options.settings.lifetime);
    // 0.25 seconds times 1,000,000 gives 250000 microseconds.
    EXPECT_EQ(250000, options.settings.wait_microseconds);
    EXPECT_EQ(2, options.server_count);
    // "a:1" is split into host and port, while "b" has no port and gets 3478.
    EXPECT_STREQ("a", options.hosts[0]);
    EXPECT_EQ(1, options.ports[0]);
    EXPECT_EQ(3478, options.ports[1]);

    // Of two contrary switches the later one wins, and a value may follow "=" as well as stand in
    // the next word.
    ASSERT_EQ(1, read_words({"--no-tcp", "--tcp", "--timeout=2", "x"}, options, error));
    EXPECT_TRUE(options.settings.tcp);
    EXPECT_EQ(2000000, options.settings.wait_microseconds);
    // The shortest and the longest time-out.
    ASSERT_EQ(1, read_words({"--timeout", "0.1", "x"}, options, error));
    EXPECT_EQ(LEAST_WAIT_MICROSECONDS, options.settings.wait_microseconds);
    ASSERT_EQ(1, read_words({"--timeout", "60", "x"}, options, error));
    EXPECT_EQ(MOST_WAIT_MICROSECONDS, options.settings.wait_microseconds);

    // The edges of the addresses that name one host.
    ASSERT_EQ(1, read_words({"1.0.0.0", "223.255.255.255"}, options, error)) << error;
    ASSERT_EQ(1, read_words({"--gateway", "1.0.0.0", "x"}, options, error)) << error;
    ASSERT_EQ(1, read_words({"--gateway=223.255.255.255", "x"}, options, error)) << error;

    EXPECT_EQ(nullptr, options.peer_file);
    ASSERT_EQ(1, read_words({"--peer", "other.json", "x"}, options, error));
    EXPECT_STREQ("other.json", options.peer_file);

    // Help and version are accepted with no server named, where other options alone are refused.
    ASSERT_EQ(1, read_words({"-h"}, options, error));
    EXPECT_TRUE(options.help);
    ASSERT_EQ(1, read_words({"--version"}, options, error));
    EXPECT_TRUE(options.version);
    // After "--" every word is a server: an option's name there is refused
    // as server text, not taken as the option.
    ASSERT_EQ(0, read_words({"--", "--json"}, options, error));
    // The result alone would not prove it, since "--json" taken as an option with no server gives
    // 0 as well. The message shows which way the word was read.
    EXPECT_NE(std::string::npos, error.find("not SERVER")) << error;
}

TEST(NetcheckOptions, RefusesWhatIsNotUnderstood)
{
    // Most rows name a good server, so that a missing one cannot be the cause of the refusal.
    // 0.099 and 61 lie just outside the range of 0.1 to 60 seconds. "1.2345" and the long run of
    // zeros ending in 1 have values within it and are refused for the way they are written.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--json"},
        {"--bogus", "x"},
        {"a", "b", "c"},
        {"--timeout"},
        {"--timeout", "0", "x"},
        {"--timeout", "0.01", "x"},
        {"--timeout", "0.099", "x"},
        {"--timeout", "99999999999999999999", "x"},
        {"--timeout", "00000000000000000000000001", "x"},
        {"--peer"},
        {"--peer=", "x"},
        {"--timeout", "61", "x"},
        {"--timeout", "1.2345", "x"},
        {"--timeout", "-1", "x"},
        {"--timeout", "1e3", "x"},
        {"--timeout=", "x"},
        {"x:0"},
        // A server or gateway that names no single host.
        {"0.0.0.0"},
        {"0.1.2.3:3478"},
        {"255.255.255.255"},
        {"224.0.0.1"},
        {"239.255.255.255:3478"},
        {"240.0.0.1"},
        {"192.0.2.10", "255.255.255.254"},
        {"--gateway", "0.0.0.0", "192.0.2.10"},
        {"--gateway", "255.255.255.255", "192.0.2.10"},
        {"--gateway=224.0.0.1", "192.0.2.10"},
        {"--gateway", "240.0.0.1", "192.0.2.10"},
    };
    for (const std::vector<std::string>& row : rows) {
        netcheck_options options;
        std::string error;
        std::string joined;
        for (const std::string& word : row) joined += word + " ";
        EXPECT_EQ(0, read_words(row, options, error)) << joined;
        // read_words starts from an empty message, so text here means that read_options gave a
        // reason.
        EXPECT_FALSE(error.empty()) << joined;
    }
}

}  // namespace
