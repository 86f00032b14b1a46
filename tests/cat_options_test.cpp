// holepunch-cat's command line read into its options: what each accepted
// line means. (The refused lines, with their status and message, are rows
// of cat_loopback_test.py, against the program itself.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cat/options.h"

namespace {

struct options_case {
    const char* name;
    std::vector<std::string> words;  // after the program's name
    bool tcp;
    local_kind local;
    std::string local_host;
    int local_port;
    int wait_seconds;
    bool verbose;
};

// Reads `words` as the command line. The options point into the words, as
// into argv, so the caller keeps them.
int read_words(std::vector<std::string>& words, cat_options& options)
{
    std::vector<char*> argv = {const_cast<char*>("holepunch-cat")};
    for (std::string& word : words) argv.push_back(&word[0]);
    char error[256];
    return read_cat_options(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(CatOptions, ReadsEachAcceptedLine)
{
    const options_case cases[] = {
        {"UDP when the word is left out",
         {"192.0.2.10", "4567"},
         false,
         local_kind::standard_streams,
         "",
         0,
         10,
         false},
        {"tcp in any letter case",
         {"192.0.2.10", "4567", "TcP"},
         true,
         local_kind::standard_streams,
         "",
         0,
         10,
         false},
        {"udp in any letter case",
         {"192.0.2.10", "4567", "UDP"},
         false,
         local_kind::standard_streams,
         "",
         0,
         10,
         false},
        {"-v and -w",
         {"-v", "-w", "3", "192.0.2.10", "4567"},
         false,
         local_kind::standard_streams,
         "",
         0,
         3,
         true},
        {"options after the words",
         {"192.0.2.10", "4567", "tcp", "-w", "86400"},
         true,
         local_kind::standard_streams,
         "",
         0,
         86400,
         false},
        {"-e",
         {"-e", "cat -u", "192.0.2.10", "4567", "tcp"},
         true,
         local_kind::command,
         "",
         0,
         10,
         false},
        {"--to",
         {"--to", "localhost:22", "192.0.2.10", "4567", "tcp"},
         true,
         local_kind::connect_to,
         "localhost",
         22,
         10,
         false},
        {"--listen with its address",
         {"--listen", "0.0.0.0:51821", "192.0.2.10", "4567"},
         false,
         local_kind::listen_on,
         "0.0.0.0",
         51821,
         10,
         false},
        {"--listen on 127.0.0.1 unless told",
         {"--listen", "2222", "192.0.2.10", "4567"},
         false,
         local_kind::listen_on,
         "127.0.0.1",
         2222,
         10,
         false},
        {"-- ends the options",
         {"--", "192.0.2.10", "4567"},
         false,
         local_kind::standard_streams,
         "",
         0,
         10,
         false},
    };
    for (const options_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = c.words;
        cat_options options;
        ASSERT_EQ(read_words(words, options), 1);
        EXPECT_EQ(options.tcp, c.tcp);
        EXPECT_EQ(options.local, c.local);
        EXPECT_EQ(options.wait_seconds, c.wait_seconds);
        EXPECT_EQ(options.verbose, c.verbose);
        EXPECT_STREQ(options.server_host, "192.0.2.10");
        EXPECT_EQ(options.server_port, 4567);
        if (c.local == local_kind::connect_to || c.local == local_kind::listen_on) {
            EXPECT_EQ(std::string(options.local_host), c.local_host);
            EXPECT_EQ(options.local_port, c.local_port);
        }
        if (c.local == local_kind::command) {
            EXPECT_STREQ(options.command, "cat -u");
        }
    }
}

TEST(CatOptions, RefusesNearMisses)
{
    const std::vector<std::string> lines[] = {
        {"-w", "86401", "192.0.2.10", "4567"},           // -w above a day
        {"192.0.2.10", "4567", "tcpx"},                  // a word that merely starts with tcp
        {"--to", "localhost:", "192.0.2.10", "4567"},    // --to without a port
        {"--to", "22", "192.0.2.10", "4567"},            // --to without a host
        {"-e", "a", "-e", "b", "192.0.2.10", "4567"},    // -e twice
        {"192.0.2.10", "+4567"},                         // a port with a sign
        {"--listen", "1.2.3.4:", "192.0.2.10", "4567"},  // --listen without a port
    };
    for (const std::vector<std::string>& line : lines) {
        std::string text;
        for (const std::string& word : line) text += word + " ";
        SCOPED_TRACE(text);
        std::vector<std::string> words = line;
        cat_options options;
        EXPECT_EQ(read_words(words, options), 0);
    }
}

}  // namespace
