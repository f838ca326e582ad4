#pragma once
#include <windows.h>

class CBaseParse;
class IParserHost;

// The parser of an output pin, chosen by the pin's stream kind (StreamKind)
// and, for private stream 1, the input's file type (FileType); host is the
// pin, which owns the parser and deletes it. S_OK with *parser set, or with
// *parser null for a kind whose payloads pass through unparsed (also kinds
// outside the enumeration, and kinds whose parser is not part of the build);
// E_OUTOFMEMORY with *parser null when the parser cannot be allocated (except
// for MPEG4_STREAM_SECTIONS, which then goes without one: S_OK).
HRESULT CreateParserForKind(int kind, int fileType, IParserHost* host, CBaseParse** parser);
