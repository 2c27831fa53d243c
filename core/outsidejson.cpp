#include "core/outsidejson.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm {
namespace outsidejson {
namespace {

using Type = simdjson::dom::element_type;

constexpr size_t kReusedParserBytes = 64 * 1024;

// simdjson counts only the containers that hold something, so its bound is
// one past Qt's: a text 1,024 deep is read whatever its innermost value.
// Qt's reader refuses the 1,025th level of any kind, an empty innermost
// container included, in what it reads; the rewriter bounds what it drops.
constexpr size_t kCheckedDepth = kMaxDepth + 1;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool startsWithMark(std::string_view s)
{
    return s.substr(0, kByteOrderMark.size()) == kByteOrderMark;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of the four hex digits at `at`, or -1.
int hexUnit(std::string_view s, size_t at)
{
    if (at + 4 > s.size())
        return -1;
    int unit = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int d = hexDigit(s[i]);
        if (d < 0)
            return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

bool isHighSurrogate(int unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(int unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Parses the text with simdjson, which checks all of it. Each thread keeps a
// parser for bridge-sized texts, whose buffers stay at their small size; a
// larger text gets a parser of its own, whose buffers go with it.
class Checker
{
public:
    simdjson::error_code check(std::string_view text, simdjson::dom::element* root)
    {
        thread_local simdjson::dom::parser small;
        thread_local std::vector<char> smallText;
        const bool isSmall = text.size() <= kReusedParserBytes;
        simdjson::dom::parser& parser = isSmall ? small : m_large;
        if (parser.capacity() < text.size() || parser.max_depth() != kCheckedDepth) {
            const auto code = parser.allocate(isSmall ? kReusedParserBytes : text.size(), kCheckedDepth);
            if (code != simdjson::SUCCESS)
                return code;
        }
        if (!isSmall)
            return parser.parse(text.data(), text.size()).get(*root);
        // The parser reads past the end of the text: it gets a padded copy.
        smallText.resize(kReusedParserBytes + simdjson::SIMDJSON_PADDING);
        std::copy(text.begin(), text.end(), smallText.begin());
        return parser.parse(smallText.data(), text.size(), false).get(*root);
    }

private:
    simdjson::dom::parser m_large;
};

bool hasAt(std::string_view s, size_t at, std::string_view what)
{
    return at <= s.size() && s.substr(at, what.size()) == what;
}

// Whether the token is a number as JSON writes it, whatever its size.
bool isNumber(std::string_view token)
{
    size_t at = hasAt(token, 0, "-") ? 1 : 0;
    const auto digits = [&token, &at] {
        const size_t from = at;
        while (at < token.size() && isDigit(token[at]))
            ++at;
        return at > from;
    };
    if (hasAt(token, at, "0"))
        ++at;
    else if (!digits())
        return false;
    if (hasAt(token, at, ".")) {
        ++at;
        if (!digits())
            return false;
    }
    if (hasAt(token, at, "e") || hasAt(token, at, "E")) {
        ++at;
        if (hasAt(token, at, "+") || hasAt(token, at, "-"))
            ++at;
        if (!digits())
            return false;
    }
    return at == token.size();
}

// JSON allows forms that simdjson refuses: numbers of any size, which Qt
// reads or refuses where it builds them (integers past 64 bits it reads),
// and escaped lone surrogates, which Qt reads. For checking, this copy of the
// text holds a 0 in place of each number JSON allows and U+FFFD in place of
// each such surrogate, so that a value never built is held to the grammar
// alone; empty when the text holds neither. *surrogates tells whether it held
// a lone surrogate, whose keys the copy no longer shows as Qt reads them.
std::string standInForChecking(std::string_view text, bool* surrogates)
{
    std::string copy;
    size_t copied = 0;
    const auto replace = [&](size_t from, size_t to, std::string_view with) {
        copy.append(text.substr(copied, from - copied)).append(with);
        copied = to;
    };
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString && hasAt(text, i, "\\u")) {
            const int unit = hexUnit(text, i + 2);
            if (unit < 0) {
                i += 2; // left for the check to refuse
            } else if (isHighSurrogate(unit) && hasAt(text, i + 6, "\\u") &&
                       isLowSurrogate(hexUnit(text, i + 8))) {
                i += 12; // a pair
            } else {
                if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                    replace(i, i + 6, "\\uFFFD");
                    *surrogates = true;
                }
                i += 6;
            }
        } else if (inString) {
            inString = c != '"';
            i += c == '\\' ? 2 : 1;
        } else if (c == '-' || isDigit(c)) {
            size_t end = i;
            while (end < text.size() && (isDigit(text[end]) ||
                                         std::string_view("+-.eE").find(text[end]) != std::string_view::npos))
                ++end;
            if (isNumber(text.substr(i, end - i)))
                replace(i, end, "0");
            i = end;
        } else {
            inString = c == '"';
            ++i;
        }
    }
    if (copied == 0)
        return std::string();
    copy.append(text.substr(copied));
    return copy;
}

// Up to this many keys, an object's keys are compared pairwise.
constexpr size_t kFewKeys = 8;

// Past this many keys, their hashes are sorted by bytes rather than by
// comparing them.
constexpr size_t kManyKeys = 512;

bool isAscii(std::string_view s)
{
    const char* p = s.data();
    const char* const end = p + s.size();
    std::uint64_t bits = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        bits |= word;
    }
    for (; p < end; ++p)
        bits |= static_cast<unsigned char>(*p);
    return (bits & 0x8080808080808080ull) == 0;
}

bool isContainer(simdjson::dom::element e)
{
    const Type type = e.type();
    return type == Type::ARRAY || type == Type::OBJECT;
}

// One of 64 bits, chosen by the key's length and last byte: equal keys mark
// the same bit.
std::uint64_t keyBit(std::string_view key)
{
    if (key.empty())
        return 1;
    return std::uint64_t(1) << ((key.size() + static_cast<unsigned char>(key.back())) % 64);
}

bool repeatsAmongFew(simdjson::dom::object o)
{
    for (auto i = o.begin(); i != o.end(); ++i) {
        for (auto j = o.begin(); j != i; ++j) {
            if (i.key() == j.key())
                return true;
        }
    }
    return false;
}

// Sorts by one byte at a time, lowest first: linear in the number of values.
// Sorting the hashes of 100,000 keys by comparing them took a sixth as long
// as Qt's reader takes for the whole object.
void sortByBytes(std::vector<std::uint64_t>& values)
{
    std::vector<std::uint64_t> sorted(values.size());
    for (int shift = 0; shift < 64; shift += 8) {
        size_t starts[257] = {};
        for (const std::uint64_t v : values)
            ++starts[((v >> shift) & 0xFF) + 1];
        std::partial_sum(starts, starts + 257, starts);
        for (const std::uint64_t v : values)
            sorted[starts[(v >> shift) & 0xFF]++] = v;
        values.swap(sorted);
    }
}

// The keys of a larger object are told apart by their hashes, and only where
// two hashes are equal by sorting the keys themselves: keys chosen to share a
// hash cost what sorting the keys costs.
bool repeatsAmongMany(simdjson::dom::object o)
{
    std::vector<std::uint64_t> hashes;
    hashes.reserve(o.size());
    for (simdjson::dom::key_value_pair member : o)
        hashes.push_back(std::hash<std::string_view>()(member.key));
    if (hashes.size() > kManyKeys)
        sortByBytes(hashes);
    else
        std::sort(hashes.begin(), hashes.end());
    if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end())
        return false;
    std::vector<std::string_view> keys;
    keys.reserve(o.size());
    for (simdjson::dom::key_value_pair member : o)
        keys.push_back(member.key);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Qt's reader puts an object's keys in the order of their code points, while
// its lookups once the object is changed assume the order of UTF-16 units.
// The two differ only between characters past U+FFFF and those from U+E000
// on: in UTF-8, those that start with a byte from 0xF0 and with 0xEE or 0xEF.
struct KeyOrder
{
    bool pastBmp = false;
    bool fromE000 = false;

    void note(std::string_view key)
    {
        if (isAscii(key))
            return;
        for (const char c : key) {
            const auto byte = static_cast<unsigned char>(c);
            pastBmp = pastBmp || byte >= 0xF0;
            fromE000 = fromE000 || byte == 0xEE || byte == 0xEF;
        }
    }

    bool qtMisorders() const { return pastBmp && fromE000; }
};

// Whether Qt's reader would read an object or array wrongly: some object
// names a key twice (Qt keeps one value and holds the other for good) or has
// keys Qt puts out of order.
class MisreadCheck
{
public:
    // Only a text with bytes past ASCII or with escapes can hold keys that
    // Qt puts out of order.
    explicit MisreadCheck(std::string_view text)
        : m_keyCharacters(!isAscii(text) || text.find('\\') != std::string_view::npos)
    {
    }

    bool misreads(simdjson::dom::element e) const
    {
        if (e.type() == Type::ARRAY) {
            for (simdjson::dom::element child : simdjson::dom::array(e)) {
                if (isContainer(child) && misreads(child))
                    return true;
            }
            return false;
        }
        const simdjson::dom::object o(e);
        KeyOrder order;
        std::uint64_t bits = 0;
        bool bitShared = false;
        for (simdjson::dom::key_value_pair member : o) {
            if (isContainer(member.value) && misreads(member.value))
                return true;
            if (m_keyCharacters)
                order.note(member.key);
            const std::uint64_t bit = keyBit(member.key);
            bitShared = bitShared || (bits & bit) != 0;
            bits |= bit;
        }
        const size_t count = o.size();
        if (count > 1 && order.qtMisorders())
            return true;
        // Only keys that share a bit are compared in a small object.
        if (count <= kFewKeys)
            return bitShared && repeatsAmongFew(o);
        return repeatsAmongMany(o);
    }

private:
    const bool m_keyCharacters;
};

// Writes a text the checker accepted again for Qt's reader, which then
// builds every value of it: numbers, strings and keys are what Qt's reader
// makes of the same member texts. Of a repeated key only the last member is
// written, so the earlier values are never built. A byte order mark in a
// string is written as an escape, which Qt's reader keeps where it drops a
// raw one that starts a string. In an object whose keys are not all plain
// ASCII, each character of a key past ASCII is written as an escape: Qt's
// reader keeps a key with an escape as UTF-16 units, and orders, compares
// and finds it by those units as lookups do, where it orders raw characters
// past ASCII by code point and takes a lone surrogate for U+FFFD.
class Rewriter
{
public:
    explicit Rewriter(std::string_view text)
        : m_text(text), m_marks(text.find(kByteOrderMark) != std::string_view::npos)
    {
        findContainerEnds();
    }

    // Whether the text nests past Qt's bound anywhere: Qt's reader never
    // sees the values dropped, so it cannot refuse them.
    bool tooDeep() const { return m_tooDeep; }

    QByteArray rewritten()
    {
        m_out.reserve(int(m_text.size()));
        skipSpace();
        value();
        return m_out;
    }

private:
    // Where each object and array ends, found once, so that skipping a value
    // never reads it again.
    void findContainerEnds()
    {
        std::vector<size_t> open;
        bool inString = false;
        for (size_t i = 0; i < m_text.size(); ++i) {
            const char c = m_text[i];
            if (inString) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                open.push_back(m_ends.size());
                m_ends.emplace_back(i, i);
                if (open.size() > size_t(kMaxDepth)) {
                    m_tooDeep = true;
                    return;
                }
            } else if (c == '}' || c == ']') {
                m_ends[open.back()].second = i;
                open.pop_back();
            }
        }
    }

    void skipSpace()
    {
        while (m_at < m_text.size() && isSpace(m_text[m_at]))
            ++m_at;
    }

    void skipValue()
    {
        const char c = m_text[m_at];
        if (c == '{' || c == '[') {
            const auto it =
                std::lower_bound(m_ends.begin(), m_ends.end(), m_at,
                                 [](const std::pair<size_t, size_t>& e, size_t at) { return e.first < at; });
            m_at = it->second + 1;
        } else if (c == '"') {
            for (++m_at; m_text[m_at] != '"'; ++m_at) {
                if (m_text[m_at] == '\\')
                    ++m_at;
            }
            ++m_at;
        } else {
            while (m_at < m_text.size() && !isSpace(m_text[m_at]) && m_text[m_at] != ',' &&
                   m_text[m_at] != ']' && m_text[m_at] != '}')
                ++m_at;
        }
    }

    // The parser bounds the depth, so this recursion is bounded too.
    void value()
    {
        const char c = m_text[m_at];
        if (c == '{') {
            object();
        } else if (c == '[') {
            array();
        } else {
            const size_t start = m_at;
            skipValue();
            append(m_text.substr(start, m_at - start));
        }
    }

    void array()
    {
        m_out += '[';
        ++m_at;
        skipSpace();
        while (m_text[m_at] != ']') {
            value();
            skipSpace();
            if (m_text[m_at] == ',') {
                m_out += ',';
                ++m_at;
                skipSpace();
            }
        }
        m_out += ']';
        ++m_at;
    }

    struct Member
    {
        std::string_view quoted;
        QString key; // read only where the object's keys are not all plain
        size_t value;
    };

    // The members of the object at m_at; m_at ends on its closing brace.
    std::vector<Member> members(bool* plainKeys)
    {
        std::vector<Member> all;
        ++m_at;
        skipSpace();
        while (m_text[m_at] != '}') {
            const size_t key = m_at;
            skipValue();
            const std::string_view quoted = m_text.substr(key, m_at - key);
            *plainKeys = *plainKeys && isAscii(quoted) && quoted.find('\\') == std::string_view::npos;
            skipSpace();
            ++m_at; // ':'
            skipSpace();
            all.push_back(Member{quoted, QString(), m_at});
            skipValue();
            skipSpace();
            if (m_text[m_at] == ',') {
                ++m_at;
                skipSpace();
            }
        }
        const size_t end = m_at;
        if (!*plainKeys) {
            for (Member& m : all) {
                m_at = size_t(m.quoted.data() - m_text.data());
                m.key = string();
            }
        }
        m_at = end;
        return all;
    }

    // Whether a later member of the same key follows each member. Plain keys
    // are the same when their texts are, others when what they read as is.
    static std::vector<bool> replaced(const std::vector<Member>& members, bool plainKeys)
    {
        const auto less = [&members, plainKeys](size_t a, size_t b) {
            return plainKeys ? members[a].quoted < members[b].quoted : members[a].key < members[b].key;
        };
        std::vector<size_t> order(members.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::stable_sort(order.begin(), order.end(), less);
        std::vector<bool> later(members.size());
        for (size_t i = 1; i < order.size(); ++i)
            later[order[i - 1]] = !less(order[i - 1], order[i]);
        return later;
    }

    void object()
    {
        bool plainKeys = true;
        const std::vector<Member> all = members(&plainKeys);
        const size_t end = m_at + 1;
        const std::vector<bool> later = replaced(all, plainKeys);
        m_out += '{';
        bool first = true;
        for (size_t i = 0; i < all.size(); ++i) {
            if (later[i])
                continue;
            if (!first)
                m_out += ',';
            first = false;
            if (plainKeys)
                m_out.append(all[i].quoted.data(), int(all[i].quoted.size()));
            else
                appendEscaped(all[i].key);
            m_out += ':';
            m_at = all[i].value;
            value();
        }
        m_out += '}';
        m_at = end;
    }

    // The text as it is, with each byte order mark as an escape.
    void append(std::string_view bytes)
    {
        if (m_marks) {
            for (size_t mark = bytes.find(kByteOrderMark); mark != std::string_view::npos;
                 mark = bytes.find(kByteOrderMark)) {
                m_out.append(bytes.data(), int(mark)).append("\\ufeff");
                bytes.remove_prefix(mark + kByteOrderMark.size());
            }
        }
        m_out.append(bytes.data(), int(bytes.size()));
    }

    // The key quoted, each unit past ASCII as an escape, and each that JSON
    // takes only as one.
    void appendEscaped(const QString& key)
    {
        static const char kHex[] = "0123456789abcdef";
        m_out += '"';
        for (const QChar c : key) {
            const ushort unit = c.unicode();
            if (unit >= 0x20 && unit < 0x80 && unit != '"' && unit != '\\') {
                m_out += char(unit);
                continue;
            }
            m_out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                m_out += kHex[(unit >> shift) & 0xF];
        }
        m_out += '"';
    }

    // Each \u escape is one UTF-16 unit, as in Qt's reading: a lone surrogate
    // stays as it is.
    QString string()
    {
        QString s;
        size_t run = ++m_at;
        for (;; ++m_at) {
            const char c = m_text[m_at];
            if (c != '"' && c != '\\')
                continue;
            appendUtf8(s, m_text.substr(run, m_at - run));
            if (c == '"')
                break;
            s += escaped();
            run = m_at + 1;
        }
        ++m_at;
        return s;
    }

    // The escape after the backslash at m_at; m_at ends on its last byte.
    QChar escaped()
    {
        const char c = m_text[++m_at];
        switch (c) {
        case 'b':
            return QChar('\b');
        case 'f':
            return QChar('\f');
        case 'n':
            return QChar('\n');
        case 'r':
            return QChar('\r');
        case 't':
            return QChar('\t');
        case 'u': {
            const QChar unit(ushort(hexUnit(m_text, m_at + 1)));
            m_at += 4;
            return unit;
        }
        default: // '"', '\\' or '/'
            return QChar(c);
        }
    }

    static void appendUtf8(QString& s, std::string_view bytes)
    {
        // fromUtf8 drops a leading byte order mark; inside JSON it is a character.
        while (startsWithMark(bytes)) {
            s += QChar(0xFEFF);
            bytes.remove_prefix(kByteOrderMark.size());
        }
        if (!bytes.empty())
            s += QString::fromUtf8(bytes.data(), int(bytes.size()));
    }

    const std::string_view m_text;
    const bool m_marks;
    size_t m_at = 0;
    QByteArray m_out;
    std::vector<std::pair<size_t, size_t>> m_ends;
    bool m_tooDeep = false;
};

// What Qt's reader reads: nothing when the text is not JSON, the text itself
// where it reads it right (it keeps nothing it should not then, and is
// fastest), the text written again otherwise.
enum class Reader { None, Qt, Rewritten };

// Checks the text, with the reason in *why when it is not JSON. The checker's
// buffers are gone when this returns, so that the reader that builds the
// values takes memory they held, rather than more.
Reader check(std::string_view text, QString* why)
{
    Checker checker;
    simdjson::dom::element root;
    simdjson::error_code code = checker.check(text, &root);
    std::string standIn;
    bool surrogates = false;
    if (code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR) {
        standIn = standInForChecking(text, &surrogates);
        if (!standIn.empty())
            code = checker.check(standIn, &root);
    }
    if (code == simdjson::DEPTH_ERROR) {
        // In Qt's words, as where Qt's reader or the rewriter finds the level.
        *why = QJsonParseError{0, QJsonParseError::DeepNesting}.errorString();
        return Reader::None;
    }
    if (code != simdjson::SUCCESS) {
        *why = QString::fromLatin1(simdjson::error_message(code));
        return Reader::None;
    }
    if (!root.is_object() && !root.is_array()) {
        *why = QStringLiteral("neither an object nor an array");
        return Reader::None;
    }
    // Qt's reader drops a byte order mark that starts a string, written as
    // it is; one written as an escape it keeps. It orders a key holding a
    // lone surrogate as if it held U+FFFD, so that it takes it for a key
    // written as U+FFFD, and looks it up by the surrogate: the copy checked
    // shows neither.
    if (surrogates || text.find(kByteOrderMark) != std::string_view::npos ||
        MisreadCheck(text).misreads(root))
        return Reader::Rewritten;
    return Reader::Qt;
}

} // namespace

QJsonDocument read(const QByteArray& json, QString* error)
{
    // A byte order mark is allowed before the text, as Qt's reader allows it.
    std::string_view text(json.constData(), size_t(json.size()));
    if (startsWithMark(text))
        text.remove_prefix(kByteOrderMark.size());
    QString why;
    const Reader reader = check(text, &why);
    if (reader != Reader::None) {
        QJsonParseError qtError{};
        QJsonDocument doc;
        if (reader == Reader::Qt) {
            doc = QJsonDocument::fromJson(json, &qtError);
        } else {
            Rewriter rewriter(text);
            if (rewriter.tooDeep())
                qtError.error = QJsonParseError::DeepNesting;
            else
                doc = QJsonDocument::fromJson(rewriter.rewritten(), &qtError);
        }
        if (qtError.error == QJsonParseError::NoError)
            return doc;
        why = qtError.errorString();
    }
    if (error)
        *error = why;
    return QJsonDocument();
}

QJsonObject readObject(const QByteArray& json, bool* ok)
{
    const QJsonDocument doc = read(json);
    if (ok)
        *ok = doc.isObject();
    return doc.object();
}

QJsonValue ownedCopy(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return QJsonValue(value.toString());
    case QJsonValue::Array: {
        QJsonArray copy;
        for (const QJsonValue& v : value.toArray())
            copy.append(ownedCopy(v));
        return copy;
    }
    case QJsonValue::Object: {
        const QJsonObject o = value.toObject();
        QJsonObject copy;
        for (auto it = o.begin(); it != o.end(); ++it)
            copy.insert(it.key(), ownedCopy(it.value()));
        return copy;
    }
    default:
        return value;
    }
}

} // namespace outsidejson
} // namespace kelm
