/*
 * Reads and writes Flash Player .sol files, whose body is a list of named AMF0 or AMF3 values, and
 * uses them to edit the player's global settings file and per-host settings files. Reader and
 * Writer handle big-endian primitives and AMF3's 29-bit integers. The AMF0 functions and the
 * Amf3Reader/Amf3Writer pair build AmfValue trees on top of them. parseSol and serializeSol are
 * kept as exact inverses: loadSettings re-serialises what it parsed and marks the file unverified
 * unless the bytes match, and the editing functions will not overwrite an existing file that fails
 * this check. Edits go through setProperty and reach disk through writeSolFile.
 */
#include "game/flashlso.h"

#include "core/jsonnumber.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QtEndian>

#include <cstring>
#include <unordered_map>

namespace kelm::flashlso {

// Relies on AmfValue's default type being Number, so only the payload and the flag are set;
// integer true makes the AMF3 writer emit a U29 integer instead of a double.
AmfValue AmfValue::makeNumber(double v, bool integer)
{
    AmfValue r;
    r.number = v;
    r.isInteger = integer;
    return r;
}

AmfValue AmfValue::makeBoolean(bool v)
{
    AmfValue r;
    r.type = AmfType::Boolean;
    r.boolean = v;
    return r;
}

AmfValue AmfValue::makeString(const QString& v)
{
    AmfValue r;
    r.type = AmfType::String;
    r.string = v;
    return r;
}

AmfValue AmfValue::makeObject(const QList<AmfProperty>& members)
{
    AmfValue r;
    r.type = AmfType::Object;
    r.properties = members;
    return r;
}

namespace {

// SolMagic is compared and written as exactly four bytes, so its terminating zero never reaches a
// file. Amf3MaxLength is the longest byte count whose string header, length << 1 | 1, still fits
// in 29 bits.
constexpr char SolMagic[] = "TCSO";
constexpr int HeaderSize = 16;
constexpr quint32 U29Max = 0x1FFFFFFF;
constexpr int Amf0MaxLength = 0xFFFF;
constexpr int Amf3MaxLength = 0x0FFFFFFF;

// Every read checks the bytes that remain; a short read fails the parse.
class Reader
{
public:
    // Keeps a reference, so the byte array must outlive the Reader; parseSol's argument does for
    // the whole parse.
    explicit Reader(const QByteArray& data) : m_data(data) {}

    int left() const { return m_data.size() - m_pos; }
    bool atEnd() const { return m_pos >= m_data.size(); }
    bool seek(int pos)
    {
        if (pos > m_data.size())
            return false;
        m_pos = pos;
        return true;
    }
    bool u8(quint8* v)
    {
        if (left() < 1)
            return false;
        *v = quint8(m_data[m_pos++]);
        return true;
    }
    bool u16(quint16* v)
    {
        if (left() < 2)
            return false;
        *v = qFromBigEndian<quint16>(m_data.constData() + m_pos);
        m_pos += 2;
        return true;
    }
    bool u32(quint32* v)
    {
        if (left() < 4)
            return false;
        *v = qFromBigEndian<quint32>(m_data.constData() + m_pos);
        m_pos += 4;
        return true;
    }
    bool f64(double* v)
    {
        if (left() < 8)
            return false;
        const quint64 bits = qFromBigEndian<quint64>(m_data.constData() + m_pos);
        std::memcpy(v, &bits, sizeof bits);
        m_pos += 8;
        return true;
    }
    // n stays unsigned until after the comparison, so a huge length read from a file fails instead
    // of turning negative as an int.
    bool bytes(quint32 n, QByteArray* out)
    {
        if (n > quint32(left()))
            return false;
        *out = m_data.mid(m_pos, int(n));
        m_pos += int(n);
        return true;
    }
    bool utf8(quint32 n, QString* out)
    {
        QByteArray raw;
        if (!bytes(n, &raw))
            return false;
        *out = QString::fromUtf8(raw);
        return true;
    }
    // Up to three bytes give 7 bits each while their top bit is set, and a fourth gives all 8
    // bits, 29 in total. Example: 0x81 0x80 0x00 yields 1, then 128, then 0x4000.
    bool u29(quint32* v)
    {
        quint32 r = 0;
        for (int i = 0; i < 3; ++i) {
            quint8 b;
            if (!u8(&b))
                return false;
            r = (r << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                *v = r;
                return true;
            }
        }
        quint8 b;
        if (!u8(&b))
            return false;
        *v = (r << 8) | b;
        return true;
    }

private:
    const QByteArray& m_data;
    int m_pos = 0;
};

class Writer
{
public:
    QByteArray out;

    void u8(quint8 v) { out.append(char(v)); }
    void u16(quint16 v)
    {
        char b[2];
        qToBigEndian(v, b);
        out.append(b, 2);
    }
    void u32(quint32 v)
    {
        char b[4];
        qToBigEndian(v, b);
        out.append(b, 4);
    }
    void f64(double v)
    {
        quint64 bits;
        std::memcpy(&bits, &v, sizeof bits);
        char b[8];
        qToBigEndian(bits, b);
        out.append(b, 8);
    }
    // Mirrors Reader::u29 using the shortest form. The mask keeps 29 bits, so a negative integer
    // cast to 32 bits lands where the reader turns it back negative. Example: 0x4000 becomes 0x81
    // 0x80 0x00.
    void u29(quint32 v)
    {
        v &= U29Max;
        if (v < 0x80) {
            u8(quint8(v));
        } else if (v < 0x4000) {
            u8(quint8(0x80 | (v >> 7)));
            u8(quint8(v & 0x7F));
        } else if (v < 0x200000) {
            u8(quint8(0x80 | (v >> 14)));
            u8(quint8(0x80 | ((v >> 7) & 0x7F)));
            u8(quint8(v & 0x7F));
        } else {
            u8(quint8(0x80 | (v >> 22)));
            u8(quint8(0x80 | ((v >> 15) & 0x7F)));
            u8(quint8(0x80 | ((v >> 8) & 0x7F)));
            u8(quint8(v & 0xFF));
        }
    }
    // An AMF0 name or string: 2-byte length, UTF-8. Longer text cannot be
    // expressed; it is cut rather than written with a wrong length.
    void amf0Utf8(const QString& s)
    {
        const QByteArray b = s.toUtf8().left(Amf0MaxLength);
        u16(quint16(b.size()));
        out.append(b);
    }
};

// ---- AMF0 ----

bool readAmf0Value(Reader& r, AmfValue* v, int depth);

// A u16 byte count then UTF-8; a count of zero gives the empty name that callers treat as an end
// marker.
bool readAmf0Name(Reader& r, QString* name)
{
    quint16 n;
    return r.u16(&n) && r.utf8(n, name);
}

// Members keep file order, which re-serialisation needs in order to give back the same bytes; the
// empty name must be followed by 0x09 or the parse fails.
bool readAmf0Object(Reader& r, AmfValue* v, int depth)
{
    v->type = AmfType::Object;
    for (;;) {
        QString name;
        if (!readAmf0Name(r, &name))
            return false;
        if (name.isEmpty()) {
            quint8 end;
            return r.u8(&end) && end == 0x09;
        }
        AmfProperty p;
        p.name = name;
        if (!readAmf0Value(r, &p.value, depth + 1))
            return false;
        v->properties.append(p);
    }
}

// Depth is checked before anything is read, so deeply nested input fails at MaxDepth instead of
// exhausting the stack. An unknown marker fails the whole file, since the size of its value is
// unknown.
bool readAmf0Value(Reader& r, AmfValue* v, int depth)
{
    if (depth > MaxDepth)
        return false;
    quint8 marker;
    if (!r.u8(&marker))
        return false;
    switch (marker) {
    case 0x00:
        v->type = AmfType::Number;
        return r.f64(&v->number);
    case 0x01: {
        quint8 b;
        if (!r.u8(&b))
            return false;
        v->type = AmfType::Boolean;
        v->boolean = b != 0;
        return true;
    }
    case 0x02:
        v->type = AmfType::String;
        return readAmf0Name(r, &v->string);
    case 0x03:
        return readAmf0Object(r, v, depth);
    default:
        return false;
    }
}

void writeAmf0Value(Writer& w, const AmfValue& v)
{
    switch (v.type) {
    case AmfType::Number:
        w.u8(0x00);
        w.f64(v.number);
        break;
    case AmfType::Boolean:
        w.u8(0x01);
        w.u8(v.boolean ? 1 : 0);
        break;
    case AmfType::String:
        w.u8(0x02);
        w.amf0Utf8(v.string);
        break;
    case AmfType::Object:
        w.u8(0x03);
        for (const AmfProperty& p : v.properties) {
            w.amf0Utf8(p.name);
            writeAmf0Value(w, p.value);
        }
        // An empty name and the 0x09 byte close the object, as readAmf0Object expects.
        w.u16(0);
        w.u8(0x09);
        break;
    case AmfType::Null:
        w.u8(0x05);
        break;
    // The reader never makes an Array from AMF0 data; nothing better to write.
    case AmfType::Array:
    case AmfType::Undefined:
        w.u8(0x06);
        break;
    }
}

// ---- AMF3 ----

class Amf3Reader
{
public:
    // One instance serves a whole parse, so its string and traits tables span every top-level
    // member, matching the single Amf3Writer that serializeSol uses.
    explicit Amf3Reader(Reader& r) : m_r(r) {}

    // Low bit set: inline text of header >> 1 bytes; clear: index into strings already read. Empty
    // strings are never stored, so indexes count only non-empty ones. Example: header 0x07 reads
    // three bytes; a later header 0x00 returns the first stored string.
    bool string(QString* s)
    {
        quint32 header;
        if (!m_r.u29(&header))
            return false;
        if (!(header & 1)) {
            const quint32 index = header >> 1;
            if (index >= quint32(m_strings.size()))
                return false;
            *s = m_strings.at(int(index));
            return true;
        }
        if (!m_r.utf8(header >> 1, s))
            return false;
        if (!s->isEmpty())
            m_strings.append(*s);
        return true;
    }

    bool value(AmfValue* v, int depth)
    {
        if (depth > MaxDepth)
            return false;
        quint8 marker;
        if (!m_r.u8(&marker))
            return false;
        switch (marker) {
        case 0x00:
            v->type = AmfType::Undefined;
            return true;
        case 0x01:
            v->type = AmfType::Null;
            return true;
        case 0x02:
        case 0x03:
            v->type = AmfType::Boolean;
            v->boolean = marker == 0x03;
            return true;
        case 0x04: {
            quint32 u;
            if (!m_r.u29(&u))
                return false;
            v->type = AmfType::Number;
            v->isInteger = true;
            // The 29 bits are two's complement: 0x1FFFFFFF gives -1 and 0x10000000 gives
            // -268435456.
            v->number = u >= 0x10000000 ? double(qint64(u) - 0x20000000) : double(u);
            return true;
        }
        case 0x05:
            v->type = AmfType::Number;
            return m_r.f64(&v->number);
        case 0x06:
            v->type = AmfType::String;
            return string(&v->string);
        case 0x09:
            return array(v, depth);
        case 0x0A:
            return object(v, depth);
        default:
            return false;
        }
    }

private:
    bool dynamicMembers(QList<AmfProperty>* out, int depth)
    {
        for (;;) {
            AmfProperty p;
            if (!string(&p.name))
                return false;
            if (p.name.isEmpty())
                return true;
            if (!value(&p.value, depth + 1))
                return false;
            out->append(p);
        }
    }

    // Only inline arrays are accepted. The named part, ended by an empty name, comes before header
    // >> 1 dense values.
    bool array(AmfValue* v, int depth)
    {
        quint32 header;
        if (!m_r.u29(&header) || !(header & 1))
            return false;
        v->type = AmfType::Array;
        if (!dynamicMembers(&v->properties, depth))
            return false;
        // Every dense value takes at least one byte.
        const quint32 count = header >> 1;
        if (count > quint32(m_r.left()))
            return false;
        for (quint32 i = 0; i < count; ++i) {
            AmfValue item;
            if (!value(&item, depth + 1))
                return false;
            v->items.append(item);
        }
        return true;
    }

    // Only anonymous dynamic objects without sealed members; the traits table
    // can therefore only hold entries with an empty class name.
    bool object(AmfValue* v, int depth)
    {
        quint32 header;
        if (!m_r.u29(&header) || !(header & 1))
            return false;
        if (header & 2) {
            QString className;
            // Inline traits must be exactly 0x0B: not externalizable (bit 2 clear), dynamic (bit 3
            // set), no sealed members (nothing above bit 3), with an empty class name. A traits
            // reference instead uses header >> 2 as an index into entries already counted.
            if ((header & 4) || !string(&className) || !className.isEmpty() || header > 15 || !(header & 8))
                return false;
            ++m_traits;
        } else if ((header >> 2) >= quint32(m_traits)) {
            return false;
        }
        v->type = AmfType::Object;
        return dynamicMembers(&v->properties, depth);
    }

    Reader& m_r;
    QStringList m_strings;
    int m_traits = 0;
};

// Must be used for one whole body, in the order the reader will read it, so that its string
// indexes and its single traits entry match the reader's tables.
class Amf3Writer
{
public:
    explicit Amf3Writer(Writer& w) : m_w(w) {}

    // Empty text is always written inline as 0x01 and never indexed, as the reader expects. Other
    // text is written inline once and as index << 1 afterwards, with indexes in insertion order.
    void string(const QString& s)
    {
        if (s.isEmpty()) {
            m_w.u8(0x01);
            return;
        }
        const auto it = m_strings.find(s);
        if (it != m_strings.end()) {
            m_w.u29(quint32(it->second) << 1);
            return;
        }
        const QByteArray b = s.toUtf8().left(Amf3MaxLength);
        m_w.u29((quint32(b.size()) << 1) | 1);
        m_w.out.append(b);
        m_strings.emplace(s, int(m_strings.size()));
    }

    void value(const AmfValue& v)
    {
        switch (v.type) {
        case AmfType::Undefined:
            m_w.u8(0x00);
            break;
        case AmfType::Null:
            m_w.u8(0x01);
            break;
        case AmfType::Boolean:
            m_w.u8(v.boolean ? 0x03 : 0x02);
            break;
        case AmfType::Number:
            if (v.isInteger) {
                m_w.u8(0x04);
                // The result is cast to 32 bits and u29 keeps the low 29, so -1 is written as
                // 0x1FFFFFFF, which the reader turns back into -1.
                m_w.u29(quint32(quint64(saturatingInt64(v.number))));
            } else {
                m_w.u8(0x05);
                m_w.f64(v.number);
            }
            break;
        case AmfType::String:
            m_w.u8(0x06);
            string(v.string);
            break;
        case AmfType::Array:
            m_w.u8(0x09);
            m_w.u29((quint32(v.items.size()) << 1) | 1);
            dynamicMembers(v.properties);
            for (const AmfValue& item : v.items)
                value(item);
            break;
        case AmfType::Object:
            m_w.u8(0x0A);
            // Header 1 refers to traits entry 0. The first object writes 0x0B with an empty class
            // name instead, the only inline form Amf3Reader::object accepts.
            if (m_traitsWritten) {
                m_w.u29(0 * 4 + 1);
            } else {
                m_w.u29(0x0B);
                string(QString());
                m_traitsWritten = true;
            }
            dynamicMembers(v.properties);
            break;
        }
    }

private:
    void dynamicMembers(const QList<AmfProperty>& members)
    {
        for (const AmfProperty& p : members) {
            string(p.name);
            value(p.value);
        }
        string(QString());
    }

    Writer& m_w;
    // std::unordered_map has no hash for QString, so qHash supplies one.
    struct Hash
    {
        size_t operator()(const QString& s) const { return qHash(s); }
    };
    std::unordered_map<QString, int, Hash> m_strings;
    bool m_traitsWritten = false; // the one entry of the traits table
};

// Backslashes become forward slashes so later paths can be joined with '/'.
QString settingsRoot()
{
    const QString appData = qEnvironmentVariable("APPDATA");
    if (appData.isEmpty())
        return {};
    return QDir::fromNativeSeparators(appData);
}

AmfValue storageLimit()
{
    return AmfValue::makeNumber(-2.0);
}

// The host becomes a folder name after '#' under sysDir(); allowUnlimitedStorage refuses slashes
// in it first. The file is rewritten whole as AMF0 with these three members, whatever it held
// before.
bool writeHostSettings(const QString& host)
{
    const QString path = sysDir() + QStringLiteral("/#") + host + QStringLiteral("/settings.sol");
    const QList<AmfProperty> members{
        {QStringLiteral("allow"), AmfValue::makeBoolean(false)},
        {QStringLiteral("always"), AmfValue::makeBoolean(false)},
        {QStringLiteral("klimit"), storageLimit()},
    };
    return writeSolFile(path, serializeSol(host + QStringLiteral("/settings"), members, 0));
}

} // namespace

// The outputs are assigned only on success. The header's length field and each member's pad byte
// are not compared here; loadSettings' byte-for-byte check rejects files that differ there from
// what serializeSol writes.
bool parseSol(const QByteArray& data, QString* name, QList<AmfProperty>* properties, quint32* amfVersion)
{
    Reader r(data);
    quint16 magic;
    if (!r.u16(&magic) || magic != 0x00BF)
        return false;
    quint32 length;
    QByteArray tag;
    if (!r.u32(&length) || !r.bytes(4, &tag) || tag != SolMagic || !r.seek(HeaderSize))
        return false;
    QString objectName;
    quint32 version;
    if (!readAmf0Name(r, &objectName) || !r.u32(&version) || (version != 0 && version != 3))
        return false;

    QList<AmfProperty> members;
    Amf3Reader amf3(r);
    // Members run until the data ends or an empty name appears, and one pad byte follows each
    // value.
    while (!r.atEnd()) {
        AmfProperty p;
        if (!(version == 3 ? amf3.string(&p.name) : readAmf0Name(r, &p.name)))
            return false;
        if (p.name.isEmpty())
            break;
        if (!(version == 3 ? amf3.value(&p.value, 1) : readAmf0Value(r, &p.value, 1)))
            return false;
        quint8 padding;
        if (!r.u8(&padding))
            return false;
        members.append(p);
    }
    *name = objectName;
    *properties = members;
    *amfVersion = version;
    return true;
}

QByteArray serializeSol(const QString& name, const QList<AmfProperty>& properties, quint32 amfVersion)
{
    // The header goes first with its length patched in at the end, so the
    // body is written once, in place.
    Writer w;
    w.u16(0x00BF);
    w.u32(0);
    w.out.append(SolMagic, 4);
    w.out.append("\x00\x04\x00\x00\x00\x00", 6);
    w.amf0Utf8(name);
    const bool amf3 = amfVersion == 3;
    w.u32(amf3 ? 3 : 0);
    Amf3Writer amf3Writer(w);
    for (const AmfProperty& p : properties) {
        if (amf3) {
            amf3Writer.string(p.name);
            amf3Writer.value(p.value);
        } else {
            w.amf0Utf8(p.name);
            writeAmf0Value(w, p.value);
        }
        w.u8(0x00);
    }
    // The length counts every byte after the magic and the length field, hence the 6. Example: an
    // empty name, AMF0 and no members give 22 bytes and a length of 16.
    qToBigEndian(quint32(w.out.size() - 6), w.out.data() + 2);
    return w.out;
}

// mkpath's result is not checked; a missing folder shows up as a failed open. QSaveFile writes to
// a temporary file, and commit() replaces the target only when everything succeeded.
bool writeSolFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "[flashlso] khong mo duoc de ghi" << path << ":" << file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        qWarning().noquote() << "[flashlso] ghi thieu byte" << path;
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// A file that cannot be opened gives existed false, no properties, AMF0 and the default name, so a
// fresh file gets created. A file that opens but fails to parse or to re-serialise identically
// gives existed true and verified false, and callers must then leave it untouched.
SolFile loadSettings(const QString& path, const QString& defaultName)
{
    SolFile sol;
    sol.name = defaultName;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return sol;
    const QByteArray data = file.readAll();
    file.close();
    sol.existed = true;

    QString name;
    QList<AmfProperty> properties;
    quint32 version = 0;
    if (!parseSol(data, &name, &properties, &version)) {
        qWarning().noquote() << "[flashlso] khong doc duoc" << path << "- KHONG dung toi file nay";
        return sol;
    }
    sol.properties = properties;
    sol.amfVersion = version;
    if (!name.isEmpty())
        sol.name = name;
    // Exact byte equality means that writing the edited list back changes only what was edited.
    sol.verified = serializeSol(sol.name, sol.properties, sol.amfVersion) == data;
    if (!sol.verified)
        qWarning().noquote() << "[flashlso] doc-ghi khong khop cho" << path << "- KHONG dung toi file nay";
    return sol;
}

std::optional<AmfValue> findProperty(const QList<AmfProperty>& properties, const QString& name)
{
    for (const AmfProperty& p : properties)
        if (p.name == name)
            return p.value;
    return std::nullopt;
}

void setProperty(QList<AmfProperty>& properties, const QString& name, const AmfValue& value)
{
    for (AmfProperty& p : properties) {
        if (p.name == name) {
            p.value = value;
            return;
        }
    }
    properties.append({name, value});
}

QString sysDir()
{
    const QString root = settingsRoot();
    if (root.isEmpty())
        return {};
    return root + QStringLiteral("/Macromedia/Flash Player/macromedia.com/support/flashplayer/sys");
}

QString settingsSolPath()
{
    const QString dir = sysDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/settings.sol");
}

// An existing file is edited only if verified; a missing one is created holding just these two
// members.
bool applyStorageDefaults()
{
    const QString path = settingsSolPath();
    if (path.isEmpty())
        return false;
    SolFile sol = loadSettings(path, QStringLiteral("settings"));
    if (sol.existed && !sol.verified)
        return false;
    setProperty(sol.properties, QStringLiteral("defaultklimit"), storageLimit());
    setProperty(sol.properties, QStringLiteral("defaultalways"), AmfValue::makeBoolean(true));
    return writeSolFile(path, serializeSol(sol.name, sol.properties, sol.amfVersion));
}

// Trimming and lowercasing make one site map to one key in domains. Slashes are refused because
// the name becomes a folder in writeHostSettings.
bool allowUnlimitedStorage(const QString& host)
{
    const QString h = host.trimmed().toLower();
    if (h.isEmpty() || h.contains(QLatin1Char('/')) || h.contains(QLatin1Char('\\')))
        return false;
    const QString path = settingsSolPath();
    if (path.isEmpty())
        return false;

    SolFile sol = loadSettings(path, QStringLiteral("settings"));
    bool globalOk = false;
    // The global file is edited only when it is absent or verified. The per-host file below is
    // written either way, but the result is then false.
    if (!sol.existed || sol.verified) {
        QList<AmfProperty> domains;
        const std::optional<AmfValue> current = findProperty(sol.properties, QStringLiteral("domains"));
        if (current && current->type == AmfType::Object)
            domains = current->properties;
        const std::optional<AmfValue> allowed = findProperty(domains, h);
        // Already allowed: returns true without writing either file.
        if (allowed && allowed->type == AmfType::Boolean && allowed->boolean)
            return true;
        setProperty(domains, h, AmfValue::makeBoolean(true));
        setProperty(sol.properties, QStringLiteral("domains"), AmfValue::makeObject(domains));
        setProperty(sol.properties, QStringLiteral("defaultklimit"), storageLimit());
        setProperty(sol.properties, QStringLiteral("defaultalways"), AmfValue::makeBoolean(true));
        globalOk = writeSolFile(path, serializeSol(sol.name, sol.properties, sol.amfVersion));
    }
    const bool hostOk = writeHostSettings(h);
    const bool ok = globalOk && hostOk;
    if (ok)
        qInfo().noquote() << QStringLiteral("[flashlso] cho phep local storage khong gioi han cho %1").arg(h);
    return ok;
}

} // namespace kelm::flashlso
