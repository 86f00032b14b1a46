// The real server and two real clients on loopback, over UDP and over TCP:
// the clients learn each other's endpoint, punch, and trade their clocks.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "support/client_fixture.h"
#include "support/server_up.h"

namespace {

using namespace blackbox;

// A punch takes a few probes or connects; a good exchange a second or two.
constexpr milliseconds PUNCH_TIMEOUT{15000};

struct transport_case {
    const char* name;
    const char* word;
    const char* registered;  // the server's line for a registration, up to the endpoint
};

class EndToEnd : public case_table<transport_case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", start_listening_server(server, command_from_environment("SERVER_COMMAND")));
    }

    // Starts a client and returns the endpoint that the server registered it at.
    void start_registered_client(child_process& client, std::string& endpoint)
    {
        ASSERT_TRUE(start_client(client, {SERVER_HOST, "4567", GetParam().word}))
            << "CLIENT_COMMAND names the client";
        std::string line;
        const std::regex registered(std::string(GetParam().registered) + " (127\\.0\\.0\\.1:\\d+)");
        std::smatch found;
        for (int pass = 0; pass < 100; ++pass) {
            ASSERT_TRUE(wait_for_line_matching(server, registered, CLIENT_START_TIMEOUT, &line))
                << describe_output(server);
            ASSERT_TRUE(std::regex_match(line, found, registered));
            // A repeated probe from the first client names its endpoint again.
            if (found[1].str() != first_endpoint) break;
        }
        endpoint = found[1].str();
        if (first_endpoint.empty()) first_endpoint = endpoint;
    }

    // Expects the client to have learnt `peer` and to show a time from it.
    void expect_trading(child_process& client, const std::string& peer)
    {
        const std::string learnt = GetParam().word == std::string("udp") ? "Got peer info " + peer
                                                                         : "Connecting to " + peer;
        EXPECT_TRUE(wait_for_line(client, learnt, PUNCH_TIMEOUT)) << describe_recent(client);
        std::string line;
        const std::regex got_time("Got time (-?\\d+)");
        // The peer's first time message is shown: it answers this client's
        // first cycle, whether it came in the exchange or ended the lookup.
        ASSERT_TRUE(wait_for_line_matching(client, std::regex("Sending current time -?\\d+"),
                                           PUNCH_TIMEOUT))
            << describe_recent(client);
        ASSERT_TRUE(read_line(client, line, PUNCH_TIMEOUT)) << describe_recent(client);
        EXPECT_TRUE(std::regex_match(line, got_time)) << describe_recent(client);
        std::smatch value;
        ASSERT_TRUE(std::regex_match(line, value, got_time));
        EXPECT_NEAR(static_cast<double>(std::time(nullptr)), std::stod(value[1].str()), 60.0)
            << "the peer's clock, in seconds since 1970";
    }

    child_process server;
    std::string first_endpoint;
};

TEST_P(EndToEnd, TwoClientsPunchThroughTheServerAndTradeTimes)
{
    child_process first;
    child_process second;
    std::string first_at;
    std::string second_at;
    ASSERT_NO_FATAL_FAILURE(start_registered_client(first, first_at));
    ASSERT_NO_FATAL_FAILURE(start_registered_client(second, second_at));

    const std::string transport = GetParam().word == std::string("udp") ? "UDP" : "TCP";
    EXPECT_TRUE(wait_for_line(
        server, "Notify client 1 " + transport + " " + first_at + " (" + second_at + ")",
        CLIENT_EVENT_TIMEOUT))
        << describe_output(server);
    // Over TCP the server ends once both clients have closed their control
    // connections, which they do when their punch has succeeded.
    EXPECT_EQ(0, wait_for_exit(server, PUNCH_TIMEOUT)) << describe_output(server);

    expect_trading(first, second_at);
    expect_trading(second, first_at);
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd,
                         ::testing::Values(transport_case{"udp", "udp", "Got UDP from"},
                                           transport_case{"tcp", "tcp", "Accepted TCP"}),
                         case_name());

}  // namespace
