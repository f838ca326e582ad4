/*
 * Locates media fixtures on disk and loads them with the ffprobe views stored beside them, which
 * tests use as expected values. A view's file name is the fixture's name plus a suffix such as
 * ".streams.json" or ".packets.csv". JSON views go through a small recursive reader that flattens
 * objects into key and text pairs; CSV and trace views are split into lines and parsed field by
 * field. The readers report a missing or malformed view as false, and their output may then be
 * partly filled.
 */
#include "Fixtures.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fixtures {

namespace {

// Replaces the contents of bytes. After a read error the part read so far stays in it, so callers
// must look at the result.
bool ReadPath(const std::string& path, std::vector<BYTE>* bytes)
{
    bytes->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    BYTE chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool EndsWith(const std::string& s, const char* suffix)
{
    size_t n = strlen(suffix);
    // The length test comes first because s.size() - n would wrap for a shorter string.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::wstring Widen(const std::string& s)
{
    // Turns each byte into one wide character without decoding, so names are expected to be ASCII.
    return std::wstring(s.begin(), s.end());
}

bool ReadText(const std::string& name, std::string* text)
{
    std::vector<BYTE> bytes;
    if (!Read(name, &bytes))
        return false;
    text->assign(bytes.begin(), bytes.end());
    return true;
}

// A minimal JSON reader for ffprobe's output: objects, arrays, strings,
// numbers and literals. Objects are flattened into ProbeFields as they are
// read; arrays of objects become one ProbeFields each.
class JsonReader
{
public:
    // Keeps a reference, not a copy: the text must outlive the reader.
    explicit JsonReader(const std::string& text) : m_text(text), m_pos(0) {}

    // Reads the top-level object and hands back the objects of the array
    // member `arrayKey` (or, with an object member of that name, that object).
    bool ReadTop(const std::string& arrayKey, std::vector<ProbeFields>* out)
    {
        SkipSpace();
        if (!Eat('{'))
            return false;
        // Returns true at the closing brace even if arrayKey never appeared, leaving out empty, so
        // a caller that needs the member must check the size. At the end of the text ReadString
        // fails, which ends the loop with false.
        for (;;) {
            SkipSpace();
            if (Eat('}'))
                return true;
            std::string key;
            if (!ReadString(&key) || !EatAfterSpace(':'))
                return false;
            SkipSpace();
            if (key == arrayKey && Peek() == '[') {
                Eat('[');
                for (;;) {
                    SkipSpace();
                    if (Eat(']'))
                        break;
                    ProbeFields item;
                    // Elements of the wanted array must be objects; a bare number or string makes
                    // the whole read fail.
                    if (!ReadObject("", &item))
                        return false;
                    out->push_back(item);
                    SkipSpace();
                    Eat(',');
                }
            } else if (key == arrayKey && Peek() == '{') {
                ProbeFields item;
                if (!ReadObject("", &item))
                    return false;
                out->push_back(item);
            } else if (!SkipValue())
                return false;
            SkipSpace();
            // The comma is optional to this reader: the result of Eat is ignored, here and in the
            // other loops.
            Eat(',');
        }
    }

private:
    // A NUL stands for the end of the text, so the callers need no bounds check of their own.
    char Peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    bool Eat(char c)
    {
        if (Peek() != c)
            return false;
        ++m_pos;
        return true;
    }
    bool EatAfterSpace(char c)
    {
        SkipSpace();
        return Eat(c);
    }
    void SkipSpace()
    {
        while (m_pos < m_text.size() && strchr(" \t\r\n", m_text[m_pos]))
            ++m_pos;
    }

    bool ReadString(std::string* out)
    {
        if (!Eat('"'))
            return false;
        out->clear();
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"')
                return true;
            if (c == '\\' && m_pos < m_text.size()) {
                char e = m_text[m_pos++];
                switch (e) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'u':
                    // Only ASCII escapes occur in the fixtures' views.
                    c = static_cast<char>(strtol(m_text.substr(m_pos, 4).c_str(), nullptr, 16));
                    m_pos += 4;
                    break;
                // A quote, backslash or slash after the backslash stands for itself.
                default: c = e; break;
                }
            }
            out->push_back(c);
        }
        return false;
    }

    // A number or a literal, as its text.
    bool ReadScalar(std::string* out)
    {
        size_t start = m_pos;
        // Stops in front of the delimiter and leaves it for the caller: "1920," gives "1920" with
        // the comma still unread.
        while (m_pos < m_text.size() && !strchr(",}] \t\r\n", m_text[m_pos]))
            ++m_pos;
        out->assign(m_text, start, m_pos - start);
        // An empty scalar is an error. This also guarantees progress, since the loops in the
        // callers could otherwise stand still on a stray character.
        return m_pos > start;
    }

    bool ReadObject(const std::string& prefix, ProbeFields* into)
    {
        if (!Eat('{'))
            return false;
        for (;;) {
            SkipSpace();
            if (Eat('}'))
                return true;
            std::string key;
            if (!ReadString(&key) || !EatAfterSpace(':'))
                return false;
            SkipSpace();
            // Nested keys are joined with dots: {"tags": {"language": "eng"}} is stored as
            // "tags.language" with the value "eng".
            std::string full = prefix.empty() ? key : prefix + "." + key;
            if (Peek() == '{') {
                if (!ReadObject(full, into))
                    return false;
            } else if (Peek() == '[') {
                // Arrays inside an object are skipped, so their contents cannot be looked up
                // through ProbeFields.
                if (!SkipValue())
                    return false;
            } else {
                std::string value;
                // Quoted and bare values both end up as text, so "48000" and 48000 look the same
                // to GetInt.
                bool ok = Peek() == '"' ? ReadString(&value) : ReadScalar(&value);
                if (!ok)
                    return false;
                into->fields[full] = value;
            }
            SkipSpace();
            Eat(',');
        }
    }

    bool SkipValue()
    {
        SkipSpace();
        std::string ignored;
        if (Peek() == '"')
            return ReadString(&ignored);
        if (Peek() == '{' || Peek() == '[') {
            char open = Peek(), close = open == '{' ? '}' : ']';
            Eat(open);
            for (;;) {
                SkipSpace();
                if (Eat(close))
                    return true;
                // Objects have a key and colon before each value, arrays do not; the rest of the
                // loop serves both.
                if (open == '{' && (!ReadString(&ignored) || !EatAfterSpace(':')))
                    return false;
                if (!SkipValue())
                    return false;
                SkipSpace();
                Eat(',');
            }
        }
        return ReadScalar(&ignored);
    }

    const std::string& m_text;
    size_t m_pos;
};

bool ParseInt(const std::string& text, int64_t* value)
{
    // ffprobe writes N/A for a value it does not know. On failure *value is left untouched, so
    // callers keep their defaults.
    if (text.empty() || text == "N/A")
        return false;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // Only a missing number fails. Text after the digits is ignored, so "30000/1001" parses as
    // 30000.
    if (end == text.c_str())
        return false;
    *value = v;
    return true;
}

// The non-empty lines of a fixture's text file, without their line ends.
bool ReadLines(const std::string& name, std::vector<std::string>* lines)
{
    return ReadLinesAt(Path(name), lines);
}

}  // namespace

std::string Dir()
{
    const char* env = getenv("FIXTURE_DIR");
    // An empty FIXTURE_DIR counts as unset.
    std::string dir = env && *env ? env : FIXTURE_DIR_DEFAULT;
    // Path adds the separator itself. A directory of just "/" becomes empty here, and Path still
    // yields "/name".
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    return dir;
}

std::string Path(const std::string& name)
{
    return Dir() + "/" + name;
}

std::wstring WidePath(const std::string& name)
{
    return Widen(Path(name));
}

std::vector<std::string> List()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((Dir() + "/*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string name = data.cFileName;
        // Leaves out subdirectories, dot files and the side files kept next to the media, which
        // would otherwise be listed as fixtures themselves.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name[0] == '.' || EndsWith(name, ".json") ||
            EndsWith(name, ".csv") || EndsWith(name, ".txt") || EndsWith(name, ".part") || EndsWith(name, ".s16le"))
            continue;
        names.push_back(name);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    // The order of directory entries depends on the file system; sorting makes the list the same
    // on each run.
    std::sort(names.begin(), names.end());
    return names;
}

bool Read(const std::string& name, std::vector<BYTE>* bytes)
{
    return ReadPath(Path(name), bytes);
}

bool ReadLinesAt(const std::string& path, std::vector<std::string>* lines)
{
    lines->clear();
    std::vector<BYTE> bytes;
    if (!ReadPath(path, &bytes))
        return false;
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its line end.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Files with CRLF line ends give the same lines as those with LF. A line holding only "\r"
        // becomes empty and is dropped below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines->push_back(line);
    }
    return true;
}

std::vector<std::string> SplitComma(const std::string& line)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        // Empty fields are kept so that positions stay fixed: "a,,b" gives "a", "" and "b", and an
        // empty line gives one empty part. Quotes have no special meaning.
        parts.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

std::wstring WriteTemp(const std::string& name, const BYTE* data, size_t length)
{
    WCHAR dir[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, dir);
    // With too small a buffer GetTempPathW returns the size it needs, so n at or above MAX_PATH
    // means dir was not filled.
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    // GetTempPathW's result ends in a backslash, so the name can follow directly.
    std::wstring path = std::wstring(dir) + Widen(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::wstring();
    DWORD written = 0;
    // An empty file needs no write, so data may be null when length is 0. The comparison of
    // written with length below catches short writes and also lengths that do not fit a DWORD.
    BOOL ok = length == 0 || WriteFile(h, data, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(h);
    return ok && written == length ? path : std::wstring();
}

std::string ProbeFields::Get(const std::string& key) const
{
    auto it = fields.find(key);
    // An absent key and an empty value look the same to the caller.
    return it == fields.end() ? std::string() : it->second;
}

int64_t ProbeFields::GetInt(const std::string& key, int64_t fallback) const
{
    int64_t v;
    // The fallback covers an absent key, "N/A" and text that does not start with a number.
    return ParseInt(Get(key), &v) ? v : fallback;
}

bool ReadStreams(const std::string& name, std::vector<ProbeFields>* streams)
{
    streams->clear();
    std::string text;
    if (!ReadText(name + ".streams.json", &text))
        return false;
    JsonReader reader(text);
    return reader.ReadTop("streams", streams);
}

bool ReadFormat(const std::string& name, ProbeFields* format)
{
    std::string text;
    if (!ReadText(name + ".format.json", &text))
        return false;
    std::vector<ProbeFields> objects;
    JsonReader reader(text);
    // ReadTop succeeds without a "format" member too, so the count has to be checked before
    // objects[0] is used.
    if (!reader.ReadTop("format", &objects) || objects.size() != 1)
        return false;
    *format = objects[0];
    return true;
}

bool ReadPackets(const std::string& name, std::vector<ProbePacket>* packets)
{
    packets->clear();
    std::vector<std::string> lines;
    if (!ReadLines(name + ".packets.csv", &lines))
        return false;
    for (const std::string& line : lines) {
        // packet,stream_index,pts,dts,size,pos,flags (ffprobe's own order).
        std::vector<std::string> parts = SplitComma(line);
        if (parts.size() < 7 || parts[0] != "packet")
            return false;
        ProbePacket p;
        int64_t v;
        if (!ParseInt(parts[1], &v))
            return false;
        p.streamIndex = static_cast<int>(v);
        // N/A makes the flag false and leaves the time unset; it does not fail the read. Only the
        // stream index is mandatory as a number.
        p.hasPts = ParseInt(parts[2], &p.pts);
        p.hasDts = ParseInt(parts[3], &p.dts);
        if (ParseInt(parts[4], &v))
            p.size = static_cast<int>(v);
        p.hasPos = ParseInt(parts[5], &p.pos);
        // ffprobe puts 'K' first in the flags of a key frame, as in "K__".
        p.keyFrame = !parts[6].empty() && parts[6][0] == 'K';
        packets->push_back(p);
    }
    return true;
}

bool ReadFrames(const std::string& name, std::vector<ProbeFrame>* frames)
{
    frames->clear();
    std::vector<std::string> lines;
    if (!ReadLines(name + ".frames.csv", &lines))
        return false;
    for (const std::string& line : lines) {
        // key_frame,pict_type (ffprobe's own order).
        std::vector<std::string> parts = SplitComma(line);
        int64_t key;
        if (parts.size() < 2 || !ParseInt(parts[0], &key) || parts[1].empty())
            return false;
        ProbeFrame f;
        f.keyFrame = key != 0;
        // The first letter is enough: I, P or B for the usual picture types.
        f.pictType = parts[1][0];
        frames->push_back(f);
    }
    return true;
}

bool ReadDisplayFrames(const std::string& name, std::vector<DisplayFrame>* frames)
{
    frames->clear();
    std::vector<std::string> lines;
    if (!ReadLines(name + ".display.csv", &lines))
        return false;
    for (const std::string& line : lines) {
        // pkt_pos,pict_type (display order); side data adds fields after them.
        std::vector<std::string> parts = SplitComma(line);
        DisplayFrame f;
        // Stricter than ReadPackets: a frame whose position is N/A fails the whole read, because
        // the position is what identifies it.
        if (parts.size() < 2 || !ParseInt(parts[0], &f.pos) || parts[1].empty())
            return false;
        f.pictType = parts[1][0];
        frames->push_back(f);
    }
    return true;
}

bool ReadTraceHeaders(const std::string& name, std::vector<TraceField>* fields)
{
    fields->clear();
    std::vector<std::string> lines;
    if (!ReadLines(name + ".headers.txt", &lines))
        return false;
    for (const std::string& line : lines) {
        // "<bit position> <name> <bits> = <value>", or a title line.
        TraceField f;
        size_t eq = line.rfind(" = ");
        char* end = nullptr;
        strtol(line.c_str(), &end, 10);
        // An element line starts with a number directly followed by a space and contains " = ".
        // From "12 nal_unit_type 00111 = 7", end points behind 12, the name is "nal_unit_type" and
        // the value is 7.
        bool element = eq != std::string::npos && end != line.c_str() && *end == ' ';
        if (element) {
            size_t nameStart = line.find_first_not_of(' ', (size_t)(end - line.c_str()));
            size_t nameEnd = line.find(' ', nameStart);
            f.name = line.substr(nameStart, nameEnd - nameStart);
            // If what follows the equals sign is not a number, the line is treated as a title and
            // f.name is replaced by the full line.
            element = ParseInt(line.substr(eq + 3), &f.value);
        }
        if (element)
            f.hasValue = true;
        else
            f.name = line;
        fields->push_back(f);
    }
    return true;
}

int64_t TraceValue(const std::vector<TraceField>& fields, const std::string& name, int64_t fallback)
{
    // The first occurrence wins; the same field in later headers is not seen.
    for (const TraceField& f : fields) {
        if (f.hasValue && f.name == name)
            return f.value;
    }
    return fallback;
}

bool HasTraceSection(const std::vector<TraceField>& fields, const std::string& title)
{
    for (const TraceField& f : fields) {
        // A title matches only as the entire line, not as a part of it.
        if (!f.hasValue && f.name == title)
            return true;
    }
    return false;
}

std::vector<ProbePacket> PacketsOfType(const std::string& name, const char* codecType, int nth)
{
    std::vector<ProbePacket> packets, out;
    std::vector<ProbeFields> streams;
    // A view that cannot be read gives an empty result, the same as a fixture without such a
    // stream.
    if (!ReadPackets(name, &packets) || !ReadStreams(name, &streams))
        return out;
    int index = -1;
    for (size_t k = 0; k < streams.size() && index < 0; ++k)
        if (streams[k].Get("codec_type") == codecType && nth-- == 0)
            index = (int)k;
    for (const ProbePacket& p : packets)
        if (p.streamIndex == index)
            out.push_back(p);
    return out;
}

double Ratio(const std::string& text)
{
    // Accepts both of ffprobe's notations: "30000/1001" gives about 29.97 and "16:9" about 1.78.
    // atof stops at the separator, so the numerator needs no cutting.
    const size_t slash = text.find_first_of("/:");
    if (slash == std::string::npos)
        return atof(text.c_str());
    const double d = atof(text.c_str() + slash + 1);
    // A zero denominator, as in "0/0", gives 0 instead of a division by zero.
    return d == 0 ? 0 : atof(text.c_str()) / d;
}

std::string TestName(const std::string& fixture)
{
    std::string name = fixture;
    // GoogleTest allows only letters, digits and underscores in parameter names: "a-b.ts" becomes
    // "a_b_ts". Fixtures that differ only in punctuation would get the same name, which GoogleTest
    // rejects as a duplicate.
    for (char& ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

}  // namespace fixtures
