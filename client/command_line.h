// Reading the client's command line: the transport word and the port text.
#pragma once

// Returns true when the word is "TCP" in any mix of ASCII letter case; any
// other word, longer or shorter ones included, selects UDP.
bool is_tcp_word(const char* word);

// Reads the text as a signed 32-bit decimal number with the rules of strtol at
// base 10 (leading white space, one sign, digits up to the first non-digit),
// clamped to the 32-bit range on every platform. Text without digits reads 0.
int read_signed_32(const char* text);

// Returns the port that the text gives: the low 16 bits of its 32-bit value,
// or 0 when those bits are all zero (the caller then falls back to 4567).
unsigned short port_from_text(const char* text);
