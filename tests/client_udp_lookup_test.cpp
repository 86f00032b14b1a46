// The client's UDP peer lookup against a scripted server and peer on loopback:
// the probes and their pace, which datagrams it takes, drops or fails on, and
// how it ends.
#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/client_fixture.h"

namespace {

using namespace blackbox;

// A dropped datagram starts the next cycle at once; the regular pace would
// send the next probe only after a wait of a full second.
constexpr milliseconds AT_ONCE_WINDOW{900};
constexpr int COPIES = 3;

// Who sends a datagram to the client, relative to the scene.
enum class sender {
    server,                     // the scripted server's endpoint: the first target
    peer,                       // the endpoint that the notice names: the second target
    server_other_port,          // the server's address, another port
    server_port_other_address,  // the server's port number, another address
    peer_other_port,            // the peer's address, another port
    stranger,                   // another host
};

struct stray_case {
    const char* name;
    sender from;
    bytes payload;
};

const bytes EMPTY = {};
const bytes FIFTEEN(15, 0x78);
const bytes SEVENTEEN(17, 0x78);
const bytes LONG_DATAGRAM(1000, 0x78);

class UdpLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", start_udp_scene(scene));
        server_line = "Sending request to " + endpoint_text(scene.server_endpoint());
        peer_line = "Sending request to " + endpoint_text(scene.peer_endpoint());
    }

    // Sends the notice and waits for the lines of the change of target.
    void change_target()
    {
        ASSERT_TRUE(send_datagram(scene.server.fd, endpoint_record_bytes(scene.peer_endpoint()),
                                  scene.client_endpoint));
        ASSERT_TRUE(wait_for_line(scene.client,
                                  "Got peer info " + endpoint_text(scene.peer_endpoint()),
                                  CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
        std::string line;
        ASSERT_TRUE(read_line(scene.client, line, CLIENT_EVENT_TIMEOUT));
        EXPECT_EQ(peer_line, line);
    }

    // The socket that sends as `from`, opened on first use.
    const scoped_socket& socket_for(sender from)
    {
        switch (from) {
            case sender::server:
                return scene.server;
            case sender::peer:
                return scene.peer;
            default:
                break;
        }
        scoped_socket& extra = extras[static_cast<int>(from)];
        if (!extra.is_open()) {
            if (from == sender::server_other_port) extra = open_udp_socket(SERVER_HOST, 0);
            if (from == sender::server_port_other_address)
                extra = open_udp_socket("127.0.0.4", port_of(scene.server));
            if (from == sender::peer_other_port) extra = open_udp_socket(PEER_HOST, 0);
            if (from == sender::stranger) extra = open_udp_socket(STRANGER_HOST, 0);
        }
        return extra;
    }

    // Expects each stray to be dropped with the next probe to `target` at once.
    void expect_dropped(const std::vector<stray_case>& strays, const scoped_socket& target)
    {
        for (const stray_case& stray : strays) {
            SCOPED_TRACE(stray.name);
            const scoped_socket& from = socket_for(stray.from);
            ASSERT_TRUE(from.is_open());
            datagram probe;
            // Right after a probe the client waits a full second for an answer.
            ASSERT_TRUE(next_probe(scene, target, probe)) << describe_recent(scene.client);
            for (int copy = 0; copy < COPIES; ++copy)
                ASSERT_TRUE(send_datagram(from.fd, stray.payload, scene.client_endpoint));
            for (int copy = 0; copy < COPIES; ++copy)
                EXPECT_TRUE(next_probe(scene, target, probe, AT_ONCE_WINDOW)) << "copy " << copy;
        }
        EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
            << describe_recent(scene.client);
    }

    // Expects every line not yet read to be `wanted`; returns how many there were.
    size_t expect_only(const std::string& wanted)
    {
        const std::vector<std::string> lines = lines_printed_so_far(scene.client);
        for (const std::string& line : lines) EXPECT_EQ(wanted, line);
        return lines.size();
    }

    udp_scene scene;
    scoped_socket extras[6];
    std::string server_line;
    std::string peer_line;
};

TEST_F(UdpLookup, ProbesTheWaitingServerAboutOnceASecondAndPrintsNothingElse)
{
    std::int64_t last_arrival = 0;
    for (int probe_number = 0; probe_number < 3; ++probe_number) {
        datagram probe;
        ASSERT_TRUE(next_probe(scene, scene.server, probe)) << describe_recent(scene.client);
        if (last_arrival != 0) {
            const std::int64_t gap_ms = (probe.arrival_ns - last_arrival) / 1000000;
            EXPECT_GE(gap_ms, 700) << "probes must wait for an answer";
            EXPECT_LE(gap_ms, 3000) << "at least one probe a second";
        }
        last_arrival = probe.arrival_ns;
    }
    // The first probe came before SetUp returned: one line per probe, at least.
    EXPECT_GE(expect_only(server_line), 4u);
}

TEST_F(UdpLookup, TakesOnlyASixteenByteDatagramFromTheServerEndpointAsTheNotice)
{
    // A stranger's notice-sized datagram would redirect the client if taken.
    const bytes strangers_notice = endpoint_record_bytes(make_endpoint(STRANGER_HOST, 9));
    expect_dropped(
        {
            {"server_one_byte", sender::server, PROBE},
            {"server_fifteen_bytes", sender::server, FIFTEEN},
            {"other_port_notice", sender::server_other_port, strangers_notice},
            {"other_address_notice", sender::server_port_other_address, strangers_notice},
            {"stranger_notice", sender::stranger, strangers_notice},
            {"peer_probe_before_notice", sender::peer, PROBE},
            // A stranger cannot end the lookup with an empty or too-long datagram.
            {"stranger_empty", sender::stranger, EMPTY},
            {"stranger_seventeen_bytes", sender::stranger, SEVENTEEN},
        },
        scene.server);
    expect_only(server_line);

    ASSERT_NO_FATAL_FAILURE(change_target());
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe, AT_ONCE_WINDOW))
        << "the first probe to the peer follows the notice without a wait";
}

TEST_F(UdpLookup, AfterTheNoticeProbesThePeerFromTheSamePortAndDropsAllOthers)
{
    ASSERT_NO_FATAL_FAILURE(change_target());
    // next_probe only takes probes from client_endpoint, where the probes to
    // the server came from.
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe)) << describe_recent(scene.client);
    // Probes to the server sent before the notice came are all there by now.
    for (int pass = 0; pass < 100 && data_waiting(scene.server.fd); ++pass)
        ASSERT_TRUE(receive_datagram(scene.server.fd, probe, CLIENT_EVENT_TIMEOUT));

    const bytes second_notice = endpoint_record_bytes(make_endpoint(STRANGER_HOST, 9));
    expect_dropped(
        {
            {"second_notice", sender::server, second_notice},
            {"server_probe", sender::server, PROBE},
            {"peer_other_port", sender::peer_other_port, PROBE},
            {"stranger_probe", sender::stranger, PROBE},
            {"stranger_empty", sender::stranger, EMPTY},
            {"stranger_long", sender::stranger, LONG_DATAGRAM},
        },
        scene.peer);
    expect_only(peer_line);
    // Nothing went back to the server once the target changed.
    EXPECT_FALSE(data_waiting(scene.server.fd));
}

struct ending_case {
    const char* name;
    bytes payload;
};

void PrintTo(const ending_case& c, std::ostream* out) { *out << c.name; }

class UdpLookupEnding : public UdpLookup, public ::testing::WithParamInterface<ending_case> {};

TEST_P(UdpLookupEnding, FirstDatagramFromThePeerEndsItAndIsNotHandedOn)
{
    ASSERT_NO_FATAL_FAILURE(change_target());
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe)) << describe_recent(scene.client);
    ASSERT_TRUE(send_datagram(scene.peer.fd, GetParam().payload, scene.client_endpoint));

    // The time exchange begins on the same port, now connected to the peer.
    std::string line;
    std::smatch value;
    const std::regex sending("Sending current time (-?\\d+)");
    ASSERT_TRUE(wait_for_line_matching(scene.client, sending, CLIENT_EVENT_TIMEOUT, &line))
        << describe_recent(scene.client);
    datagram message;
    for (int pass = 0; pass < 100 && message.payload.size() != 8; ++pass)
        ASSERT_TRUE(receive_datagram_from(scene.peer, scene.client_endpoint, message,
                                          CLIENT_EVENT_TIMEOUT));
    std::int64_t sent = 0;
    ASSERT_TRUE(read_time_message(message.payload, sent));
    ASSERT_TRUE(std::regex_match(line, value, sending));
    EXPECT_EQ(std::to_string(sent), value[1].str());
    EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(sent), 60.0)
        << "seconds since 1970";

    // The datagram that ended the lookup is no time message for the exchange:
    // its first wait passes in silence, and the next cycle follows.
    ASSERT_TRUE(read_line(scene.client, line, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_TRUE(std::regex_match(line, sending)) << line;
    for (const std::string& earlier : scene.client.lines)
        EXPECT_EQ(std::string::npos, earlier.find("Got time")) << earlier;
}

INSTANTIATE_TEST_SUITE_P(Table, UdpLookupEnding,
                         ::testing::Values(ending_case{"probe", PROBE},
                                           ending_case{"time_message", time_message(1234567890)}),
                         case_name());

struct failure_case {
    const char* name;
    bool after_notice;  // sent by the peer after the notice, else by the server before it
    bytes payload;
};

void PrintTo(const failure_case& c, std::ostream* out) { *out << c.name; }

class UdpLookupFailure : public UdpLookup, public ::testing::WithParamInterface<failure_case> {};

TEST_P(UdpLookupFailure, EmptyOrTooLongDatagramFromTheTargetEndsIt)
{
    const failure_case& c = GetParam();
    if (c.after_notice) {
        ASSERT_NO_FATAL_FAILURE(change_target());
    }
    const scoped_socket& target = c.after_notice ? scene.peer : scene.server;
    datagram probe;
    ASSERT_TRUE(next_probe(scene, target, probe)) << describe_recent(scene.client);
    lines_printed_so_far(scene.client);

    ASSERT_TRUE(send_datagram(target.fd, c.payload, scene.client_endpoint));
    EXPECT_EQ(0, wait_for_exit(scene.client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    // Lines of probes sent before the datagram arrived may come first.
    std::vector<std::string> lines = unread_lines(scene.client);
    ASSERT_FALSE(lines.empty()) << describe_recent(scene.client);
    EXPECT_EQ("Failed to receive a response", lines.back());
    lines.pop_back();
    for (const std::string& line : lines) EXPECT_EQ(c.after_notice ? peer_line : server_line, line);
    EXPECT_EQ("", scene.client.stderr_text);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpLookupFailure,
                         ::testing::Values(failure_case{"server_empty", false, EMPTY},
                                           failure_case{"server_seventeen_bytes", false, SEVENTEEN},
                                           failure_case{"server_long", false, LONG_DATAGRAM},
                                           failure_case{"peer_empty", true, EMPTY},
                                           failure_case{"peer_seventeen_bytes", true, SEVENTEEN}),
                         case_name());

}  // namespace
