// UPnP IGD: the SSDP search for an Internet gateway device and its answer,
// the device description, and the SOAP action GetExternalIPAddress.
#pragma once

#include "netcheck/http_message.h"
#include "netcheck/port_mapping_message.h"

// Writes the SSDP M-SEARCH for an Internet gateway device into `out` (of
// `size` bytes). Returns its length, or 0 when it does not fit.
int ssdp_search_request(char* out, int size);

// Reads an SSDP answer: "HTTP/1.1 200", an ST of an Internet gateway device
// and a LOCATION of the form http_url takes. Header names are read
// case-blind; lines end in CRLF or LF.
mapping_message_verdict ssdp_read_answer(const char* data, int length, http_url& location);

// Writes the SOAP request GetExternalIPAddress of the service `service_type`
// at the control URL `url`. Returns its length, or 0 when it does not fit.
int upnp_external_address_request(const http_url& url, const char* service_type, char* out,
                                  int size);

// Reads a device description: the first service of type WANIPConnection
// (version 2, then 1) or WANPPPConnection:1 with a usable control URL,
// resolved against `location` (an absolute URL must name the same host and
// port), in one pass over its services (xml_scan.h). Returns 1, or 0 when
// there is none.
int upnp_read_description(const char* body, int length, const http_url& location,
                          char (&service_type)[UPNP_TEXT_SIZE], http_url& control);

// Reads the SOAP answer to GetExternalIPAddress: the text of
// NewExternalIPAddress as a dotted quad. Returns 1; 0 when the element is
// missing, empty (the router has no public address) or not an address.
int upnp_read_external_address(const char* body, int length, in_addr& external);
