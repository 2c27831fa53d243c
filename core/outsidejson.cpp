#include "core/outsidejson.h"

#include <QtGlobal>

// Qt's JSON values are CBOR containers underneath; building those directly is
// what lets this reader keep up with Qt's own. Their layout is private to the
// Qt release, so the build is tied to it.
#if QT_VERSION < QT_VERSION_CHECK(5, 15, 0) || QT_VERSION >= QT_VERSION_CHECK(5, 16, 0)
#error "the JSON reader builds Qt 5.15's private containers"
#endif
#include <private/qcborvalue_p.h>

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// The members that hold a JSON object's or array's container, reached the one
// way C++ allows without a friend: through an explicit instantiation.
using ContainerRef = QExplicitlySharedDataPointer<QCborContainerPrivate>;
template <typename Tag, ContainerRef Tag::Owner::*Member> struct ContainerAccess
{
    friend ContainerRef Tag::Owner::*containerOf(Tag) { return Member; }
};
struct ObjectTag
{
    using Owner = QJsonObject;
    friend ContainerRef QJsonObject::*containerOf(ObjectTag);
};
struct ArrayTag
{
    using Owner = QJsonArray;
    friend ContainerRef QJsonArray::*containerOf(ArrayTag);
};
template struct ContainerAccess<ObjectTag, &QJsonObject::o>;
template struct ContainerAccess<ArrayTag, &QJsonArray::a>;

// Hands a freshly built container to an empty object or array. The holder is
// constructed in place over the empty one: assigning would need the
// container's destructor, which Qt keeps to itself.
template <typename Tag> typename Tag::Owner adopt(QCborContainerPrivate* container)
{
    typename Tag::Owner owner;
    if (container)
        new (&(owner.*containerOf(Tag()))) ContainerRef(container);
    return owner;
}

} // namespace

namespace kelm {
namespace outsidejson {
namespace {

using Element = QtCbor::Element;
using Type = simdjson::dom::element_type;

constexpr size_t kReusedParserBytes = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool startsWithMark(std::string_view s)
{
    return s.substr(0, kByteOrderMark.size()) == kByteOrderMark;
}

bool isAscii(std::string_view s)
{
    const char* p = s.data();
    const char* const end = p + s.size();
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; p < end; ++p) {
        if (static_cast<unsigned char>(*p) & 0x80)
            return false;
    }
    return true;
}

QString utf16(std::string_view s)
{
    // fromUtf8 drops a leading byte order mark; inside JSON it is a character.
    if (startsWithMark(s))
        return QChar(0xFEFF) + utf16(s.substr(kByteOrderMark.size()));
    return QString::fromUtf8(s.data(), int(s.size()));
}

Element byteData(QCborContainerPrivate* c, const char* bytes, qsizetype size, Element::ValueFlags flags)
{
    return Element(c->addByteData(bytes, size), QCborValue::String, Element::HasByteData | flags);
}

Element utf16Text(QCborContainerPrivate* c, const QString& s)
{
    return byteData(c, reinterpret_cast<const char*>(s.utf16()), s.size() * 2, Element::StringIsUtf16);
}

// Texts keep the form Qt's own reader gives them: ASCII as it is, other UTF-8
// as it is too, except one that starts with a byte order mark, which Qt would
// drop on reading it back.
Element text(QCborContainerPrivate* c, std::string_view s)
{
    if (isAscii(s))
        return byteData(c, s.data(), qsizetype(s.size()), Element::StringIsAscii);
    if (startsWithMark(s))
        return utf16Text(c, utf16(s));
    return byteData(c, s.data(), qsizetype(s.size()), {});
}

// A member of an object being built. A key that is not ASCII is kept as
// UTF-16, so that every key compares in the order Qt's lookups assume.
struct Member
{
    std::string_view key;
    simdjson::dom::element value;
    std::uint64_t head; // an ASCII key's first bytes, most significant first
    int wide;           // index of the UTF-16 key, or -1 for an ASCII one
};

std::uint64_t keyHead(std::string_view key)
{
    std::uint64_t head = 0;
    const size_t n = std::min<size_t>(key.size(), 8);
    for (size_t i = 0; i < n; ++i)
        head |= std::uint64_t(static_cast<unsigned char>(key[i])) << (56 - 8 * i);
    return head;
}

// What a container's text data takes: each text is a length and its bytes,
// aligned as Qt aligns them.
constexpr qsizetype kByteDataAlign = alignof(QtCbor::ByteData);

qsizetype byteDataSize(qsizetype bytes)
{
    return (qsizetype(sizeof(QtCbor::ByteData)) + bytes + kByteDataAlign - 1) & ~(kByteDataAlign - 1);
}

qsizetype textDataSize(simdjson::dom::element e)
{
    return e.type() == Type::STRING ? byteDataSize(qsizetype(e.get_string_length().value_unsafe())) : 0;
}

class Builder
{
public:
    // A new container holding the value's members or items, with no owner yet;
    // null for an empty one, as Qt keeps empty objects and arrays.
    QCborContainerPrivate* build(simdjson::dom::element e)
    {
        return e.type() == Type::OBJECT ? object(simdjson::dom::object(e)) : array(simdjson::dom::array(e));
    }

private:
    QCborContainerPrivate* array(simdjson::dom::array items)
    {
        const size_t size = items.size();
        if (size == 0)
            return nullptr;
        auto* c = new QCborContainerPrivate;
        qsizetype data = 0;
        for (simdjson::dom::element item : items)
            data += textDataSize(item);
        c->data.reserve(int(data));
        c->elements.resize(int(size));
        Element* out = c->elements.data();
        for (simdjson::dom::element item : items)
            *out++ = value(c, item);
        return c;
    }

    int compareKeys(const Member& a, const Member& b) const
    {
        if (a.wide < 0 && b.wide < 0) {
            if (a.head != b.head)
                return a.head < b.head ? -1 : 1;
            const size_t n = std::min(a.key.size(), b.key.size());
            const int c = n ? std::memcmp(a.key.data(), b.key.data(), n) : 0;
            return c != 0 ? c : (a.key.size() < b.key.size() ? -1 : a.key.size() > b.key.size() ? 1 : 0);
        }
        if (a.wide < 0)
            return QString::compare(QLatin1String(a.key.data(), int(a.key.size())), wide_[size_t(b.wide)]);
        if (b.wide < 0)
            return QString::compare(wide_[size_t(a.wide)], QLatin1String(b.key.data(), int(b.key.size())));
        return QString::compare(wide_[size_t(a.wide)], wide_[size_t(b.wide)]);
    }

    // Members in key order, each key once with its last value: Qt looks keys
    // up by halving, and a repeated key's earlier values are never built.
    QCborContainerPrivate* object(simdjson::dom::object members)
    {
        if (members.size() == 0)
            return nullptr;
        const size_t first = pending_.size();
        const size_t firstWide = wide_.size();
        pending_.reserve(first + members.size());
        for (simdjson::dom::key_value_pair m : members) {
            int wide = -1;
            std::uint64_t head = 0;
            if (isAscii(m.key)) {
                head = keyHead(m.key);
            } else {
                wide = int(wide_.size());
                wide_.push_back(utf16(m.key));
            }
            pending_.push_back(Member{m.key, m.value, head, wide});
        }
        // A stable sort, so that of equal keys the one read last stays last;
        // by insertion for the few keys most objects have.
        Member* const begin = pending_.data() + first;
        Member* const end = pending_.data() + pending_.size();
        const auto less = [this](const Member& a, const Member& b) { return compareKeys(a, b) < 0; };
        if (end - begin > 16) {
            std::stable_sort(begin, end, less);
        } else {
            for (Member* i = begin + 1; i < end; ++i) {
                const Member m = *i;
                Member* j = i;
                for (; j > begin && less(m, j[-1]); --j)
                    *j = j[-1];
                *j = m;
            }
        }
        qsizetype data = 0;
        size_t kept = 0;
        for (Member* i = begin; i < end; ++i) {
            if (i + 1 < end && compareKeys(*i, i[1]) == 0)
                continue; // a later value of the same key follows
            *(begin + kept++) = *i;
            data += byteDataSize(i->wide < 0 ? qsizetype(i->key.size()) : wide_[size_t(i->wide)].size() * 2) +
                    textDataSize(i->value);
        }
        auto* c = new QCborContainerPrivate;
        c->data.reserve(int(data));
        c->elements.resize(int(2 * kept));
        Element* out = c->elements.data();
        for (size_t i = 0; i < kept; ++i) {
            // A member's own object pushes members above these: copy first.
            const Member m = pending_[first + i];
            if (m.wide < 0)
                *out++ = byteData(c, m.key.data(), qsizetype(m.key.size()), Element::StringIsAscii);
            else
                *out++ = utf16Text(c, wide_[size_t(m.wide)]);
            *out++ = value(c, m.value);
        }
        pending_.resize(first);
        wide_.resize(firstWide);
        return c;
    }

    // The parser bounds the depth, so this recursion is bounded too.
    Element value(QCborContainerPrivate* c, simdjson::dom::element e)
    {
        switch (e.type()) {
        case Type::ARRAY:
        case Type::OBJECT: {
            const auto type = e.type() == Type::ARRAY ? QCborValue::Array : QCborValue::Map;
            QCborContainerPrivate* child = build(e);
            if (!child)
                return Element(qint64(0), type);
            child->ref.ref();
            return Element(child, type);
        }
        case Type::INT64:
            return Element(qint64(std::int64_t(e)), QCborValue::Integer);
        case Type::UINT64: // past the signed range only: a double, as Qt's reader makes it
            return number(double(std::uint64_t(e)));
        case Type::DOUBLE:
            return number(double(e));
        case Type::STRING:
            return text(c, std::string_view(e));
        case Type::BOOL:
            return Element(qint64(0), bool(e) ? QCborValue::True : QCborValue::False);
        case Type::NULL_VALUE:
            break;
        }
        return Element(qint64(0), QCborValue::Null);
    }

    // Qt keeps a whole number within 64 bits as an integer, however written.
    static Element number(double v)
    {
        if (v >= -9223372036854775808.0 && v < 9223372036854775808.0 && double(qint64(v)) == v)
            return Element(qint64(v), QCborValue::Integer);
        qint64 bits;
        std::memcpy(&bits, &v, sizeof bits);
        return Element(bits, QCborValue::Double);
    }

    std::vector<Member> pending_;
    std::vector<QString> wide_;
};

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
    if (code != simdjson::SUCCESS) {
        why = QString::fromLatin1(simdjson::error_message(code));
    } else if (root.is_object() || root.is_array()) {
        thread_local Builder smallBuilder;
        Builder largeBuilder;
        QCborContainerPrivate* built = (isSmall ? smallBuilder : largeBuilder).build(root);
        if (root.is_object())
            return QJsonDocument(adopt<ObjectTag>(built));
        return QJsonDocument(adopt<ArrayTag>(built));
    } else {
        why = QStringLiteral("neither an object nor an array");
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
