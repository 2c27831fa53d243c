#include "core/outsidejson.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kelm {
namespace outsidejson {
namespace {

struct Member
{
    QString key;
    QJsonValue value;
};

// Members in key order, each key once with its last value. Qt keeps an
// object's keys sorted, so inserting them in order only ever appends.
QJsonObject toObject(std::vector<Member>& members)
{
    QJsonObject object;
    if (members.size() == 1) {
        object.insert(members.front().key, members.front().value);
        return object;
    }
    std::vector<int> order(members.size());
    for (int i = 0; i < int(order.size()); ++i)
        order[size_t(i)] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const int c = members[size_t(a)].key.compare(members[size_t(b)].key);
        return c != 0 ? c < 0 : a < b;
    });
    for (size_t i = 0; i < order.size(); ++i) {
        const Member& m = members[size_t(order[i])];
        if (i + 1 < order.size() && members[size_t(order[i + 1])].key == m.key)
            continue; // a later value of the same key follows
        object.insert(m.key, m.value);
    }
    return object;
}

constexpr size_t kReusedParserBytes = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool startsWithMark(std::string_view s)
{
    return s.substr(0, kByteOrderMark.size()) == kByteOrderMark;
}

QString text(std::string_view s)
{
    // fromUtf8 drops a leading byte order mark; inside JSON it is a character.
    if (startsWithMark(s))
        return QChar(0xFEFF) + text(s.substr(kByteOrderMark.size()));
    return QString::fromUtf8(s.data(), int(s.size()));
}

// The parser bounds the depth, so this recursion is bounded too.
QJsonValue toQt(simdjson::dom::element e)
{
    using Type = simdjson::dom::element_type;
    switch (e.type()) {
    case Type::ARRAY: {
        QJsonArray array;
        for (simdjson::dom::element child : simdjson::dom::array(e))
            array.append(toQt(child));
        return array;
    }
    case Type::OBJECT: {
        std::vector<Member> members;
        const simdjson::dom::object object(e);
        members.reserve(object.size());
        for (simdjson::dom::key_value_pair member : object)
            members.push_back(Member{text(member.key), toQt(member.value)});
        return toObject(members);
    }
    case Type::INT64:
        return QJsonValue(qint64(std::int64_t(e)));
    case Type::UINT64: // past the signed range only: a double, as Qt's reader makes it
        return QJsonValue(double(std::uint64_t(e)));
    case Type::DOUBLE:
        return QJsonValue(double(e));
    case Type::STRING:
        return QJsonValue(text(std::string_view(e)));
    case Type::BOOL:
        return QJsonValue(bool(e));
    case Type::NULL_VALUE:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

// Whether Qt's reader would read the value wrongly: some object names a key
// twice (Qt keeps the first value for good), or a string starts with a byte
// order mark (Qt drops it, from a key after sorting, leaving the object out of
// order). `keys` is scratch space shared down the recursion: each object's
// keys sit above its parent's.
bool qtMisreads(simdjson::dom::element e, std::vector<std::string_view>& keys)
{
    using Type = simdjson::dom::element_type;
    if (e.type() == Type::STRING)
        return startsWithMark(std::string_view(e));
    if (e.type() == Type::ARRAY) {
        for (simdjson::dom::element child : simdjson::dom::array(e)) {
            if (qtMisreads(child, keys))
                return true;
        }
        return false;
    }
    if (e.type() != Type::OBJECT)
        return false;
    const size_t first = keys.size();
    bool misread = false;
    for (simdjson::dom::key_value_pair member : simdjson::dom::object(e)) {
        if (startsWithMark(member.key) || qtMisreads(member.value, keys)) {
            misread = true;
            break;
        }
        keys.push_back(member.key);
    }
    if (!misread) {
        std::sort(keys.begin() + std::ptrdiff_t(first), keys.end());
        misread = std::adjacent_find(keys.begin() + std::ptrdiff_t(first), keys.end()) != keys.end();
    }
    keys.resize(first);
    return misread;
}

} // namespace

QJsonDocument read(const QByteArray& json, QString* error)
{
    // A byte order mark is allowed before the text, as Qt's reader allows it.
    const int skip = json.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const size_t size = size_t(json.size() - skip);
    // Each thread keeps a parser for bridge-sized texts, whose buffers stay
    // at their small size; a larger text gets a parser of its own, whose
    // buffers go with it.
    const bool isSmall = size <= kReusedParserBytes;
    thread_local simdjson::dom::parser small;
    thread_local std::vector<char> smallText;
    simdjson::dom::parser large;
    simdjson::dom::parser& parser = isSmall ? small : large;
    simdjson::dom::element root;
    simdjson::error_code code = simdjson::SUCCESS;
    if (parser.capacity() < size || parser.max_depth() != kMaxDepth)
        code = parser.allocate(isSmall ? kReusedParserBytes : size, kMaxDepth);
    if (code == simdjson::SUCCESS && isSmall) {
        // The parser reads past the end of the text: it gets a padded copy.
        smallText.resize(kReusedParserBytes + simdjson::SIMDJSON_PADDING);
        std::copy(json.constData() + skip, json.constData() + json.size(), smallText.begin());
        code = parser.parse(smallText.data(), size, false).get(root);
    } else if (code == simdjson::SUCCESS) {
        code = parser.parse(json.constData() + skip, size).get(root);
    }
    QString why;
    if (code != simdjson::SUCCESS)
        why = QString::fromLatin1(simdjson::error_message(code));
    else if (root.is_object() || root.is_array()) {
        // Otherwise Qt's reader keeps nothing it should not, and builds Qt's
        // values faster than anything outside Qt can; the text is valid JSON
        // within the depth bound by now.
        thread_local std::vector<std::string_view> smallKeys;
        std::vector<std::string_view> largeKeys;
        std::vector<std::string_view>& keys = isSmall ? smallKeys : largeKeys;
        keys.clear();
        if (!qtMisreads(root, keys)) {
            QJsonParseError qtError{};
            const QJsonDocument doc = QJsonDocument::fromJson(json, &qtError);
            if (qtError.error == QJsonParseError::NoError)
                return doc;
            why = qtError.errorString();
        } else if (root.is_object()) {
            return QJsonDocument(toQt(root).toObject());
        } else {
            return QJsonDocument(toQt(root).toArray());
        }
    } else
        why = QStringLiteral("neither an object nor an array");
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
