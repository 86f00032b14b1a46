// Bytes that reach the network check from the default gateway: read as a
// NAT-PMP answer, a PCP answer, an SSDP answer, an HTTP answer, a device
// description and a SOAP answer, each from a buffer of exactly the input's
// size, so that a read past it is caught. What is taken must hold what the
// readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "netcheck/natpmp_message.h"
#include "netcheck/pcp_message.h"
#include "netcheck/upnp_message.h"

namespace {

bool is_path(const char* path)
{
    const size_t length = std::strlen(path);
    if (length == 0 || length >= UPNP_TEXT_SIZE || path[0] != '/') return false;
    for (size_t i = 0; i < length; ++i)
        if (path[i] <= ' ' || path[i] > '~') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536) return 0;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(bytes.get(), data, size);
    const int length = static_cast<int>(size);
    const char* text = reinterpret_cast<const char*>(bytes.get());

    natpmp_answer natpmp;
    if (natpmp_read_answer(bytes.get(), length, natpmp) == message_taken &&
        (length < 8 || bytes[0] != 0 || bytes[1] != 128))
        std::abort();

    pcp_map_request request;
    std::memset(&request, 0, sizeof request);
    request.protocol = 17;
    request.internal_port = 4000;
    pcp_answer pcp;
    if (pcp_read_map_answer(bytes.get(), length, request, pcp) == message_taken &&
        (length > PORT_MAPPING_ANSWER_MAX || (pcp.result_code == 0 && length < PCP_MAP_LENGTH)))
        std::abort();

    http_url location;
    if (ssdp_read_answer(text, length, location) == message_taken &&
        (!is_path(location.path) || location.port == 0))
        std::abort();

    for (bool closed : {false, true}) {
        int status = 0;
        const char* body = nullptr;
        int body_length = 0;
        if (read_http_answer(text, length, closed, status, body, body_length) == http_complete &&
            (status != 200 || body < text || body_length < 0 || body + body_length > text + length))
            std::abort();
    }

    http_url base;
    std::memset(&base, 0, sizeof base);
    base.port = 5000;
    std::memcpy(base.path, "/desc/root.xml", 15);
    char service[UPNP_TEXT_SIZE];
    http_url control;
    if (upnp_read_description(text, length, base, service, control) == 1 &&
        (!is_path(control.path) || control.port != base.port || control.host.s_addr != 0 ||
         std::strncmp(service, "urn:schemas-upnp-org:service:WAN", 32) != 0))
        std::abort();

    in_addr external;
    upnp_read_external_address(text, length, external);
    http_url url;
    if (read_http_url(text, length, url) == 1 && !is_path(url.path)) std::abort();
    return 0;
}
