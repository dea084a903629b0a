/*
 * Converts between the text of a registry export file and the keys and values held in memory.
 * ParseHive checks the encoding, joins wrapped lines, then walks section headers and value lines,
 * handing the part after '=' to ParseData; FormatHive goes the other way through FormatData.
 * Parsing is all or nothing: one line it cannot understand refuses the whole text, and HiveFile
 * then treats the file as damaged. Names and paths compare without regard to ASCII case but keep
 * the spelling they were first stored with.
 */
#include "hive/HiveText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace skv {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// ASCII letters only and independent of the locale, so the bytes of other UTF-8 characters pass
// unchanged and compare exactly.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many continuation bytes follow. C0, C1 and F5 upwards cannot
        // begin a character and get 99, as does a stray continuation byte.
        size_t extra = c < 0x80                   ? 0
                       : (c >= 0xC2 && c <= 0xDF) ? 1
                       : (c >= 0xE0 && c <= 0xEF) ? 2
                       : (c >= 0xF0 && c <= 0xF4) ? 3
                                                  : 99;
        // Also catches a character cut off at the end: C3 as the last byte needs 1 more, and 1 >=
        // 1 refuses it.
        if (extra == 99 || extra >= s.size() - i)
            return extra == 0;
        // Continuation bytes have the top bits 10, which is 2 after the shift.
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += extra + 1;
    }
    return true;
}

// Answers a view into the same text, so it lives no longer than that text. A carriage return is
// dropped only at the end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a quoted string starting at s[pos] == '"'; advances pos past the closing quote.
std::optional<std::string> ReadQuoted(std::string_view s, size_t& pos) {
    if (pos >= s.size() || s[pos] != '"')
        return std::nullopt;
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c == '\\') {
            if (++pos >= s.size())
                return std::nullopt;
            char e = s[pos];
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
            continue;
        }
        out += c;
    }
    // The text ended before a closing quote.
    return std::nullopt;
}

// The inverse of ReadQuoted: what is written here reads back as the same string.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break; // a line break would split the value's line
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

// Nothing after the prefix is a valid empty list. "01,0a" gives 1 and 10.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view s) {
    std::vector<uint8_t> out;
    s = Trim(s);
    if (s.empty())
        return out;
    size_t pos = 0;
    // The `<=` lets a trailing comma produce one more, empty item, so "01," is refused and not
    // read as one byte.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string_view item =
            Trim(s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos));
        // Exactly two hex digits, so the stoi below can neither throw nor exceed 255.
        if (item.size() != 2 || !std::isxdigit(static_cast<unsigned char>(item[0])) ||
            !std::isxdigit(static_cast<unsigned char>(item[1])))
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(item), nullptr, 16)));
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i)
            out += ',';
        out += buf;
    }
    return out;
}

// Multi-strings are stored as the registry keeps them: UTF-16LE, each string ended by a
// zero, the list ended by one more.
std::vector<uint8_t> EncodeMulti(const std::vector<std::string>& strings) {
    // The list "A" becomes 41 00 00 00 00 00: the letter, its own end and the end of the list. An
    // empty list is just 00 00.
    std::vector<uint8_t> out;
    auto put = [&](uint32_t u) {
        auto unit = [&](uint16_t w) {
            out.push_back(uint8_t(w & 0xFF));
            out.push_back(uint8_t(w >> 8));
        };
        // Characters above FFFF take two units. For 1F600 the remainder is F600: its upper ten
        // bits, 3D, give D83D and its lower ten, 200, give DE00.
        if (u >= 0x10000) {
            u -= 0x10000;
            unit(uint16_t(0xD800 + (u >> 10)));
            unit(uint16_t(0xDC00 + (u & 0x3FF)));
        } else {
            unit(uint16_t(u));
        }
    };
    for (const auto& s : strings) {
        for (size_t i = 0; i < s.size();) {
            auto c = static_cast<unsigned char>(s[i]);
            // The lead byte sets the length, and 0x7F >> n keeps its payload bits: 1F for two
            // bytes, 0F for three, 07 for four.
            int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t u = n == 1 ? c : c & (0x7F >> n);
            // The second condition stops at the end of the string when its last character is cut
            // short.
            for (int k = 1; k < n && i + k < s.size(); ++k)
                u = (u << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            put(u);
            i += n;
        }
        put(0);
    }
    put(0);
    return out;
}

// The inverse of EncodeMulti. An odd byte count cannot be made of 16-bit units and is refused.
std::optional<std::vector<std::string>> DecodeMulti(const std::vector<uint8_t>& bytes) {
    if (bytes.size() % 2)
        return std::nullopt;
    std::vector<std::string> out;
    std::string cur;
    // Appends one code point as UTF-8 in one to four bytes: E9, for example, becomes C3 A9.
    auto append = [&](uint32_t u) {
        if (u < 0x80) {
            cur += char(u);
        } else if (u < 0x800) {
            cur += char(0xC0 | (u >> 6));
            cur += char(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            cur += char(0xE0 | (u >> 12));
            cur += char(0x80 | ((u >> 6) & 0x3F));
            cur += char(0x80 | (u & 0x3F));
        } else {
            cur += char(0xF0 | (u >> 18));
            cur += char(0x80 | ((u >> 12) & 0x3F));
            cur += char(0x80 | ((u >> 6) & 0x3F));
            cur += char(0x80 | (u & 0x3F));
        }
    };
    bool ended = false;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t w = bytes[i] | (bytes[i + 1] << 8);
        // A high surrogate is joined with the next unit only if that one is a low surrogate: D83D
        // DE00 gives 1F600. The extra step of 2 then skips the second unit.
        if (w >= 0xD800 && w < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t lo = bytes[i + 2] | (bytes[i + 3] << 8);
            if (lo >= 0xDC00 && lo < 0xE000) {
                append(0x10000 + ((w - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (w == 0) {
            // A zero with no text before it closes the list; whatever follows is ignored.
            if (cur.empty()) {
                ended = true;
                break;
            }
            out.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        // A surrogate without its partner is no character, so the replacement character takes its
        // place.
        append(w >= 0xD800 && w < 0xE000 ? 0xFFFD : w);
    }
    // Data lacking the final zeros still yields its last string: 41 00 alone gives "A".
    if (!ended && !cur.empty())
        out.push_back(std::move(cur));
    return out;
}

// The prefix, matched in lower case, chooses the type. Another prefix, such as a different hex(n),
// gives nothing, which makes ParseHive refuse the hive.
std::optional<TRegValue> ParseData(std::string_view data) {
    data = Trim(data);
    if (!data.empty() && data.front() == '"') {
        size_t pos = 0;
        auto text = ReadQuoted(data, pos);
        // Only blanks may follow the closing quote.
        if (!text || !Trim(data.substr(pos)).empty())
            return std::nullopt;
        return TRegValue::FromString(*text);
    }
    if (data.substr(0, 6) == "dword:") {
        std::string_view digits = data.substr(6);
        // One to eight hex digits fit in 32 bits, so stoul cannot throw; "dword:1f" is 31 and is
        // written back as "dword:0000001f".
        if (digits.empty() || digits.size() > 8 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        return TRegValue::FromDWord(
            static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16)));
    }
    if (data.substr(0, 4) == "hex:") {
        auto bytes = ParseHexBytes(data.substr(4));
        if (!bytes)
            return std::nullopt;
        return TRegValue::FromBytes(std::move(*bytes));
    }
    if (data.substr(0, 7) == "hex(7):") {
        auto bytes = ParseHexBytes(data.substr(7));
        if (!bytes)
            return std::nullopt;
        auto strings = DecodeMulti(*bytes);
        if (!strings)
            return std::nullopt;
        return TRegValue::FromStrings(std::move(*strings));
    }
    return std::nullopt;
}

std::string FormatData(const TRegValue& v) {
    char buf[16];
    switch (v.Type) {
    case TRegType::String:
        return Quote(v.Text);
    case TRegType::DWord:
        std::snprintf(buf, sizeof buf, "%08x", v.DWord);
        return std::string("dword:") + buf;
    case TRegType::Binary:
        return "hex:" + HexBytes(v.Bytes);
    case TRegType::MultiString:
        return "hex(7):" + HexBytes(EncodeMulti(v.Strings));
    }
    // Reached only when Type holds none of the listed values; the line then still has data that
    // can be parsed.
    return Quote("");
}

// Joins physical lines ended by '\' (how long hex data wraps) into logical lines.
std::vector<std::string> LogicalLines(std::string_view text) {
    // `"v"=hex:01,\` followed by an indented `02` becomes `"v"=hex:01,02`.
    std::vector<std::string> lines;
    std::string cur;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string_view t = Trim(line);
        // A trailing backslash joins lines only once a hex value has begun; elsewhere it is
        // ordinary text.
        bool more = !t.empty() && t.back() == '\\' && (cur.size() || t.find("=hex") != t.npos);
        if (more) {
            cur += t.substr(0, t.size() - 1);
        } else {
            // A continuation is trimmed so that its indentation does not end up inside the hex
            // data.
            cur += cur.empty() ? line : t;
            lines.push_back(std::move(cur));
            cur.clear();
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    // The text ended right after a continuation mark; what was collected is kept as a line.
    if (!cur.empty())
        lines.push_back(std::move(cur));
    return lines;
}

} // namespace

// This and the three functions below set one data field and leave the others at their defaults, so
// the field-by-field == compares two values of one type by their content.
TRegValue TRegValue::FromString(std::string text) {
    TRegValue v;
    v.Type = TRegType::String;
    v.Text = std::move(text);
    return v;
}
TRegValue TRegValue::FromDWord(uint32_t value) {
    TRegValue v;
    v.Type = TRegType::DWord;
    v.DWord = value;
    return v;
}
TRegValue TRegValue::FromBytes(std::vector<uint8_t> bytes) {
    TRegValue v;
    v.Type = TRegType::Binary;
    v.Bytes = std::move(bytes);
    return v;
}
TRegValue TRegValue::FromStrings(std::vector<std::string> strings) {
    TRegValue v;
    v.Type = TRegType::MultiString;
    v.Strings = std::move(strings);
    return v;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Drops empty parts, so "\A\\B\" becomes "A\B" and a path of backslashes alone becomes the root,
// "". Case is kept; SameName deals with it.
std::string NormaliseKeyPath(std::string_view path) {
    std::string out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t bs = path.find('\\', pos);
        std::string_view part =
            path.substr(pos, bs == std::string_view::npos ? path.npos : bs - pos);
        if (!part.empty()) {
            if (!out.empty())
                out += '\\';
            out += part;
        }
        if (bs == std::string_view::npos)
            break;
        pos = bs + 1;
    }
    return out;
}

// Compares the path as given, so callers normalise it first; extra backslashes would prevent a
// match.
THiveKey* THiveData::Find(std::string_view path) {
    for (auto& k : Keys)
        if (SameName(k.Path, path))
            return &k;
    return nullptr;
}

const THiveKey* THiveData::Find(std::string_view path) const {
    // The cast is harmless because the other overload changes nothing itself.
    return const_cast<THiveData*>(this)->Find(path);
}

THiveKey& THiveData::FindOrAdd(std::string_view path) {
    if (auto* k = Find(path))
        return *k;
    Keys.push_back(THiveKey{std::string(path), {}});
    return Keys.back();
}

// `rootName` must match the first component of each section header, or the text is refused.
std::optional<THiveData> ParseHive(std::string_view text, std::string_view rootName) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (!ValidUtf8(text))
        return std::nullopt;
    auto lines = LogicalLines(text);
    // Empty text yields one empty line and fails here, so a file of zero length is not a valid
    // hive.
    if (lines.empty() || Trim(lines[0]) != kHeader)
        return std::nullopt;
    THiveData data;
    THiveKey* current = nullptr;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = Trim(lines[i]);
        // Comment lines are not kept in the data, so they are gone after the next save.
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // A lone "[" fails here too, so the substr below has both brackets to remove.
            if (line.back() != ']')
                return std::nullopt;
            std::string_view full = line.substr(1, line.size() - 2);
            bool remove = !full.empty() && full.front() == '-';
            if (remove)
                full.remove_prefix(1);
            size_t bs = full.find('\\');
            std::string_view root = full.substr(0, bs);
            if (!SameName(root, rootName))
                return std::nullopt;
            // Without a backslash the header names the root itself, which has the empty path.
            std::string path = NormaliseKeyPath(bs == std::string_view::npos ? std::string_view{}
                                                                             : full.substr(bs));
            if (remove) {
                // No key is current after a deletion header, so a value line other than a comment
                // is refused until the next ordinary header.
                current = nullptr;
                continue;
            }
            // A header that occurs twice leads to the same key, and its values are merged.
            current = &data.FindOrAdd(path);
            continue;
        }
        if (!current)
            return std::nullopt;
        std::string name;
        size_t pos = 0;
        // '@' stands for the default value, held under the empty name; FormatHive turns that back
        // into '@'.
        if (line.front() == '@') {
            pos = 1;
        } else {
            auto quoted = ReadQuoted(line, pos);
            if (!quoted)
                return std::nullopt;
            name = std::move(*quoted);
        }
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=')
            return std::nullopt;
        rest = Trim(rest.substr(1));
        if (rest == "-")
            continue; // a deletion entry: nothing to keep
        auto value = ParseData(rest);
        if (!value)
            return std::nullopt;
        // For a repeated name the later data wins, in the earlier one's place and spelling. Names
        // thus stay unique within a key, and THive::Read can stop at the first match.
        auto it = std::find_if(current->Values.begin(), current->Values.end(),
                               [&](const auto& p) { return SameName(p.first, name); });
        if (it != current->Values.end())
            it->second = std::move(*value);
        else
            current->Values.emplace_back(std::move(name), std::move(*value));
    }
    return data;
}

// Writes keys and values in stored order, hex data on a single line. The key "A" with a DWord "n"
// of 1 gives the header [root\A] and then "n"=dword:00000001.
std::string FormatHive(const THiveData& data, std::string_view rootName) {
    std::string out(kHeader);
    out += "\r\n";
    for (const auto& key : data.Keys) {
        out += "\r\n[";
        out += rootName;
        if (!key.Path.empty()) {
            out += '\\';
            out += key.Path;
        }
        out += "]\r\n";
        for (const auto& [name, value] : key.Values) {
            out += name.empty() ? std::string("@") : Quote(name);
            out += '=';
            out += FormatData(value);
            out += "\r\n";
        }
    }
    return out;
}

} // namespace skv
