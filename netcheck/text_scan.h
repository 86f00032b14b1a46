// Small readers of the text that routers send (SSDP, HTTP headers, XML):
// byte ranges of caller-owned buffers, compared plainly or case-blind.
#pragma once

// True when `length` bytes at `text` begin with `prefix`, compared case-blind.
bool starts_with_blind(const char* text, int length, const char* prefix);

// True when `length` bytes at `text` are `word`, compared case-blind.
bool equal_blind(const char* text, int length, const char* word);

// The offset of `needle` in data[from, length), or -1.
int find_text(const char* data, int length, int from, const char* needle);

// Trims spaces, tabs and line ends from both sides of data[begin, end).
void trim(const char* data, int& begin, int& end);
