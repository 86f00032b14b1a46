#include "upnp_message.h"

#include <cstdio>
#include <cstring>

#include "common/ipv4_address.h"
#include "netcheck/text_scan.h"
#include "netcheck/xml_scan.h"

namespace {

const char IGD_SEARCH_TARGET[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const char IGD_DEVICE_PREFIX[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:";

// The services that answer GetExternalIPAddress, in the order they are preferred.
const char* const WAN_SERVICES[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
constexpr int WAN_SERVICE_COUNT = sizeof WAN_SERVICES / sizeof WAN_SERVICES[0];

// The rank of a service type among WAN_SERVICES, or WAN_SERVICE_COUNT for
// one that is not among them.
int service_rank(const char* text, int length)
{
    for (int rank = 0; rank < WAN_SERVICE_COUNT; ++rank)
        if (static_cast<int>(std::strlen(WAN_SERVICES[rank])) == length &&
            std::memcmp(text, WAN_SERVICES[rank], static_cast<size_t>(length)) == 0)
            return rank;
    return WAN_SERVICE_COUNT;
}

// Reads a control URL against the description's `location`: an absolute URL
// of the same host and port, or a path, absolute or relative to the
// description's folder. Returns 1, or 0 when it is not usable.
int read_control_url(const char* url, int length, const http_url& location, http_url& control)
{
    if (starts_with_blind(url, length, "http://"))
        return read_http_url(url, length, control) == 1 &&
                       control.host.s_addr == location.host.s_addr && control.port == location.port
                   ? 1
                   : 0;
    control = location;
    int folder = 0;
    if (length > 0 && url[0] != '/')
        folder = static_cast<int>(std::strrchr(location.path, '/') - location.path) + 1;
    if (folder + length >= UPNP_TEXT_SIZE || !is_url_path(url, length)) return 0;
    std::memcpy(control.path + folder, url, static_cast<size_t>(length));
    control.path[folder + length] = '\0';
    return 1;
}

}  // namespace

int ssdp_search_request(char* out, int size)
{
    const int length = std::snprintf(out, static_cast<size_t>(size),
                                     "M-SEARCH * HTTP/1.1\r\n"
                                     "HOST: 239.255.255.250:1900\r\n"
                                     "MAN: \"ssdp:discover\"\r\n"
                                     "MX: 1\r\n"
                                     "ST: %s\r\n"
                                     "\r\n",
                                     IGD_SEARCH_TARGET);
    return length > 0 && length < size ? length : 0;
}

mapping_message_verdict ssdp_read_answer(const char* data, int length, http_url& location)
{
    int status = 0;
    if (read_status(data, length, status) == 0 || status != 200) return message_not_ours;
    int value = 0;
    int value_length = 0;
    if (find_header(data, length, "ST", value, value_length) == 0 ||
        !starts_with_blind(data + value, value_length, IGD_DEVICE_PREFIX))
        return message_not_ours;
    if (find_header(data, length, "LOCATION", value, value_length) == 0) return message_malformed;
    return read_http_url(data + value, value_length, location) == 1 ? message_taken
                                                                    : message_malformed;
}

int upnp_external_address_request(const http_url& url, const char* service_type, char* out,
                                  int size)
{
    char body[600];
    const int body_length = std::snprintf(
        body, sizeof body,
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<s:Body><u:GetExternalIPAddress xmlns:u=\"%s\"></u:GetExternalIPAddress></s:Body>"
        "</s:Envelope>\r\n",
        service_type);
    if (body_length <= 0 || body_length >= static_cast<int>(sizeof body)) return 0;
    char host[ADDRESS_TEXT_SIZE + 6];
    http_host_text(url, host, sizeof host);
    const int length = std::snprintf(out, static_cast<size_t>(size),
                                     "POST %s HTTP/1.1\r\n"
                                     "Host: %s\r\n"
                                     "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                                     "SOAPAction: \"%s#GetExternalIPAddress\"\r\n"
                                     "Content-Length: %d\r\n"
                                     "Connection: close\r\n"
                                     "\r\n"
                                     "%s",
                                     url.path, host, service_type, body_length, body);
    return length > 0 && length < size ? length : 0;
}

int upnp_read_description(const char* body, int length, const http_url& location,
                          char (&service_type)[UPNP_TEXT_SIZE], http_url& control)
{
    int best = WAN_SERVICE_COUNT;
    int begin = 0;
    int end = 0;
    for (int from = 0; best > 0 && next_element(body, length, from, "service", begin, end) == 1;
         from = end) {
        const char* block = body + begin;
        const int block_length = end - begin;
        int text = 0;
        int text_length = 0;
        if (element_text(block, block_length, "serviceType", text, text_length) == 0) continue;
        const int rank = service_rank(block + text, text_length);
        http_url url;
        if (rank >= best ||
            element_text(block, block_length, "controlURL", text, text_length) == 0 ||
            read_control_url(block + text, text_length, location, url) == 0)
            continue;
        best = rank;
        control = url;
    }
    if (best == WAN_SERVICE_COUNT) return 0;
    std::snprintf(service_type, sizeof service_type, "%s", WAN_SERVICES[best]);
    return 1;
}

int upnp_read_external_address(const char* body, int length, in_addr& external)
{
    int text = 0;
    int text_length = 0;
    if (element_text(body, length, "NewExternalIPAddress", text, text_length) == 0) return 0;
    return read_dotted_quad(body + text, text_length, external);
}
