// The little XML that a router's description and SOAP answer are read for,
// read conservatively: elements by their exact plain names (no attributes,
// no namespaces), texts without entities or markup.
#pragma once

// The text of the first element <name>...</name> in data[0, length): plain
// text, trimmed, with no markup or entity in it. Returns 1 with its offset
// and length, or 0.
int element_text(const char* data, int length, const char* name, int& text, int& text_length);

// The next element <name>...</name> that begins at or after `from` in
// data[0, length), up to its first closing tag. Returns 1 with the offset
// of its opening tag and that of its closing tag, or 0 when there is none.
// A search that goes on from `end` visits each byte once.
int next_element(const char* data, int length, int from, const char* name, int& begin, int& end);
