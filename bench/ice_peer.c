/*
 * A minimal ICE peer for comparing path set-up with the hole-punching client:
 * RFC 5245 mode, one stream with one UDP component over IPv4, no UPnP, one
 * STUN server, and libnice's own nomination mode and pacing unless --pacing
 * sets the interval between checks (libnice's stun-pacing-timer, 20 ms by
 * default). It prints both as it reads them back from the agent.
 * Each peer writes its credentials and candidates to a file once gathering is
 * done and reads the peer's file when it appears. Once a pair works it sends a
 * small message at once and then once a second, as the client sends its time.
 *
 *   ice_peer [--pacing MS] controlling|controlled STUN_ADDRESS[:PORT] OWN_FILE PEER_FILE SECONDS
 *
 * Every line starts with the milliseconds since the start. The peer ends after
 * SECONDS with status 0 when data came from the peer, else 1; at once with 1
 * when the checks fail.
 */
#include <agent.h>
#include <interfaces.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { DEFAULT_STUN_PORT = 3478, PEER_FILE_POLL_MS = 2, SEND_INTERVAL_MS = 1000 };

static GMainLoop* loop;
static NiceAgent* agent;
static guint stream_id;
static gint64 start_us;
static const char* own_file;
static const char* peer_file;
static gboolean peer_read;
static gboolean sending;
static guint messages_sent;
static guint messages_received;
static int exit_status = 1;

static void event(const char* format, ...) G_GNUC_PRINTF(1, 2);

static void event(const char* format, ...)
{
    va_list arguments;
    printf("%.3f ", (g_get_monotonic_time() - start_us) / 1000.0);
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    putchar('\n');
}

static const char* candidate_type(const NiceCandidate* candidate)
{
    switch (candidate->type) {
        case NICE_CANDIDATE_TYPE_HOST:
            return "host";
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED:
            return "relay";
    }
    return "?";
}

static void describe(const NiceCandidate* candidate, char* text, size_t size)
{
    char address[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&candidate->addr, address);
    snprintf(text, size, "%s:%u %s", address, nice_address_get_port(&candidate->addr),
             candidate_type(candidate));
}

/* Written beside its final name and renamed, so that the peer never reads half a file. */
static gboolean write_own_file(const char* text)
{
    char* partial = g_strconcat(own_file, ".partial", NULL);
    GError* error = NULL;
    gboolean written =
        g_file_set_contents(partial, text, -1, &error) && rename(partial, own_file) == 0;
    if (!written) event("cannot write %s: %s", own_file, error ? error->message : strerror(errno));
    g_clear_error(&error);
    g_free(partial);
    return written;
}

static void on_gathering_done(NiceAgent* unused_agent, guint unused_stream, gpointer unused)
{
    (void)unused_agent, (void)unused_stream, (void)unused;
    GSList* candidates = nice_agent_get_local_candidates(agent, stream_id, 1);
    event("gathering done: %u local candidates", g_slist_length(candidates));
    for (GSList* item = candidates; item; item = item->next) {
        char text[96];
        describe(item->data, text, sizeof text);
        event("local candidate %s", text);
    }
    g_slist_free_full(candidates, (GDestroyNotify)nice_candidate_free);
    char* sdp = nice_agent_generate_local_sdp(agent);
    if (!write_own_file(sdp)) g_main_loop_quit(loop);
    g_free(sdp);
}

static gboolean poll_peer_file(gpointer unused)
{
    (void)unused;
    char* sdp = NULL;
    if (!g_file_get_contents(peer_file, &sdp, NULL, NULL)) return G_SOURCE_CONTINUE;
    int count = nice_agent_parse_remote_sdp(agent, sdp);
    g_free(sdp);
    if (count < 0) {
        event("cannot parse the peer's candidates in %s", peer_file);
        g_main_loop_quit(loop);
    } else {
        event("peer candidates read: %d", count);
        peer_read = TRUE;
    }
    return G_SOURCE_REMOVE;
}

static gboolean send_message(gpointer unused)
{
    (void)unused;
    char text[32];
    int length = snprintf(text, sizeof text, "message %u", ++messages_sent);
    event("sending %s", text);
    if (nice_agent_send(agent, stream_id, 1, (guint)length, text) < 0) event("send failed");
    return G_SOURCE_CONTINUE;
}

static void on_state_changed(NiceAgent* unused_agent, guint unused_stream, guint unused_component,
                             guint state, gpointer unused)
{
    (void)unused_agent, (void)unused_stream, (void)unused_component, (void)unused;
    event("state %s", nice_component_state_to_string(state));
    if (state == NICE_COMPONENT_STATE_CONNECTED && !sending) {
        sending = TRUE;
        send_message(NULL);
        g_timeout_add(SEND_INTERVAL_MS, send_message, NULL);
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
        g_main_loop_quit(loop);
    }
}

static void on_selected_pair(NiceAgent* unused_agent, guint unused_stream, guint unused_component,
                             NiceCandidate* local, NiceCandidate* remote, gpointer unused)
{
    (void)unused_agent, (void)unused_stream, (void)unused_component, (void)unused;
    char local_text[96], remote_text[96];
    describe(local, local_text, sizeof local_text);
    describe(remote, remote_text, sizeof remote_text);
    event("selected pair %s -> %s", local_text, remote_text);
}

static void on_receive(NiceAgent* unused_agent, guint unused_stream, guint unused_component,
                       guint length, gchar* data, gpointer unused)
{
    (void)unused_agent, (void)unused_stream, (void)unused_component, (void)unused;
    event("%s %.*s", messages_received++ == 0 ? "first data from peer:" : "data from peer:",
          (int)MIN(length, 64), data);
    exit_status = 0;
}

static gboolean end_run(gpointer unused)
{
    (void)unused;
    if (!peer_read) event("no peer candidates in %s", peer_file);
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

/* The programs it is compared with speak IPv4 only: without this the agent
 * would also gather (and pair) the hosts' IPv6 link-local addresses. */
static void use_ipv4_addresses_only(void)
{
    GList* addresses = nice_interfaces_get_local_ips(FALSE);
    for (GList* item = addresses; item; item = item->next) {
        NiceAddress address;
        if (nice_address_set_from_string(&address, item->data) &&
            nice_address_ip_version(&address) == 4)
            nice_agent_add_local_address(agent, &address);
    }
    g_list_free_full(addresses, g_free);
}

/* What the agent really uses, read back from it rather than assumed. */
static void report_settings(void)
{
    NiceNominationMode mode;
    guint pacing;
    g_object_get(agent, "nomination-mode", &mode, "stun-pacing-timer", &pacing, NULL);
    event("nomination-mode=%d (%s), stun-pacing-timer=%u ms", (int)mode,
          mode == NICE_NOMINATION_MODE_AGGRESSIVE ? "aggressive" : "regular", pacing);
}

static void usage(void)
{
    fprintf(stderr,
            "Usage: ice_peer [--pacing MS] controlling|controlled STUN_ADDRESS[:PORT] "
            "OWN_FILE PEER_FILE SECONDS\n");
    exit(2);
}

int main(int argc, char** argv)
{
    start_us = g_get_monotonic_time();
    setvbuf(stdout, NULL, _IOLBF, 0);
    guint pacing_ms = 0; /* 0: libnice's own */
    if (argc > 2 && strcmp(argv[1], "--pacing") == 0) {
        pacing_ms = (guint)atoi(argv[2]);
        if (pacing_ms == 0) usage();
        argc -= 2;
        argv += 2;
    }
    if (argc != 6) usage();
    gboolean controlling = strcmp(argv[1], "controlling") == 0;
    if (!controlling && strcmp(argv[1], "controlled") != 0) usage();
    char** stun = g_strsplit(argv[2], ":", 2);
    guint stun_port = stun[1] ? (guint)atoi(stun[1]) : DEFAULT_STUN_PORT;
    own_file = argv[3];
    peer_file = argv[4];
    int seconds = atoi(argv[5]);
    if (seconds <= 0 || stun_port == 0 || stun_port > 65535) usage();

    loop = g_main_loop_new(NULL, FALSE);
    agent = nice_agent_new(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245);
    /* UPnP would hold gathering for its time-out; TCP candidates are not compared. */
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "controlling-mode",
                 controlling, "stun-server", stun[0], "stun-server-port", stun_port, NULL);
    g_strfreev(stun);
    if (pacing_ms) g_object_set(agent, "stun-pacing-timer", pacing_ms, NULL);
    use_ipv4_addresses_only();
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), NULL);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), NULL);

    stream_id = nice_agent_add_stream(agent, 1);
    /* A named stream is what the SDP parser accepts. */
    nice_agent_set_stream_name(agent, stream_id, "application");
    nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), on_receive, NULL);
    event("start, %s", argv[1]);
    report_settings();
    if (!nice_agent_gather_candidates(agent, stream_id)) {
        event("gathering failed to start");
        return 1;
    }
    g_timeout_add(PEER_FILE_POLL_MS, poll_peer_file, NULL);
    g_timeout_add_seconds(seconds, end_run, NULL);
    g_main_loop_run(loop);

    event("end: %u sent, %u received", messages_sent, messages_received);
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return exit_status;
}
