/*
 * Reads another host's JSON report and reduces it to the host_summary that the two-host answer
 * needs. read_peer_file guards the file's kind and size, then hands the text to read_peer_text,
 * which parses it, insists on the required members and turns their code words into enum values.
 * Failures come back as 0 with a message, after which the summary may be partly filled.
 */
#include "peer.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ipv4_address.h"
#include "netcheck/report_codes.h"

namespace {

using json = nlohmann::json;

constexpr long MOST_PEER_BYTES = 65536;

// The string member `key` of `object`, or nullptr.
const char* string_member(const json& object, const char* key)
{
    // Callers may pass a JSON null or another type, as with tcp; those give nullptr like a missing
    // member. The pointer returned belongs to the object and lasts only as long as it does.
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ref<const std::string&>().c_str();
}

// Reads "address:port", the address a dotted quad and the port 1 to 65535, as
// the report writes it; gives the address. Returns 1, or 0 for other text.
int read_endpoint_text(const char* text, in_addr& address)
{
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return 0;
    unsigned short port = 0;
    return read_dotted_quad(text, static_cast<int>(colon - text), address) == 1 &&
                   read_port_text(colon + 1, static_cast<int>(std::strlen(colon + 1)), port) == 1
               ? 1
               : 0;
}

}  // namespace

int read_peer_text(const char* text, host_summary& peer, char (&error)[256])
{
    std::memset(&peer, 0, sizeof peer);
    // The last argument turns exceptions off: a syntax error yields a discarded value, which the
    // next line tests.
    const json report = json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
        std::snprintf(error, sizeof error, "the peer's report is not a JSON object");
        return 0;
    }
    // On a const object, operator[] requires the key to exist, so contains is asked first.
    const json* udp = report.contains("udp") ? &report["udp"] : nullptr;
    const json* verdict = report.contains("verdict") ? &report["verdict"] : nullptr;
    const char* mapping = udp != nullptr ? string_member(*udp, "mapping") : nullptr;
    const char* filtering = udp != nullptr ? string_member(*udp, "filtering") : nullptr;
    const char* same_nat = verdict != nullptr ? string_member(*verdict, "same_nat") : nullptr;
    // A udp or verdict that isn't an object ends here too, since string_member gave nullptr. For
    // tcp presence is enough at this point, because null is a valid value.
    if (mapping == nullptr || filtering == nullptr || same_nat == nullptr ||
        !report.contains("tcp")) {
        std::snprintf(error, sizeof error,
                      "the peer's report lacks udp.mapping, udp.filtering, tcp or verdict.same_nat "
                      "(is it holepunch-netcheck --json?)");
        return 0;
    }
    peer.udp_mapping = mapping_of_code(mapping);
    peer.udp_filtering = filtering_of_code(filtering);
    peer.same_nat = yes_no_of_code(same_nat);
    const json& tcp = report["tcp"];
    if (!tcp.is_null() && !tcp.is_object()) {
        std::snprintf(error, sizeof error, "the peer's tcp is neither an object nor null");
        return 0;
    }
    const char* tcp_mapping = string_member(tcp, "mapping");
    // A null tcp and a tcp object without a mapping string both end as unknown.
    peer.tcp_mapping = tcp_mapping != nullptr ? mapping_of_code(tcp_mapping) : mapping_unknown;
    // "address:port", or null when no server answered there.
    const char* public_endpoint = string_member(*udp, "public");
    // Without a public endpoint public_known stays false and the address stays zero, which is no
    // error.
    if (public_endpoint != nullptr) {
        if (read_endpoint_text(public_endpoint, peer.public_address) == 0) {
            std::snprintf(error, sizeof error, "the peer's udp.public is not address:port");
            return 0;
        }
        peer.public_known = true;
    }
    return 1;
}

int read_peer_file(const char* path, host_summary& peer, char (&error)[256])
{
    // A pipe or a terminal could keep the check from starting for ever.
    struct stat status;
    // When stat itself fails, the code goes on and lets fopen report the problem.
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        std::snprintf(error, sizeof error, "the peer's report %.200s is not a regular file", path);
        return 0;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::snprintf(error, sizeof error, "cannot open the peer's report %.200s", path);
        return 0;
    }
    // One byte more than the limit, so that an oversized file shows itself: 65536 bytes are
    // accepted, while a read of 65537 means the file is too long.
    std::string text(static_cast<size_t>(MOST_PEER_BYTES) + 1, '\0');
    const size_t got = std::fread(&text[0], 1, text.size(), file);
    // Must be asked before fclose, after which the stream can't be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || got > static_cast<size_t>(MOST_PEER_BYTES)) {
        std::snprintf(error, sizeof error, "cannot read the peer's report %.200s (at most 64 KiB)",
                      path);
        return 0;
    }
    // Cuts off the unused zero bytes behind what was read.
    text.resize(got);
    return read_peer_text(text.c_str(), peer, error);
}
