#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// Flash Player's local shared objects (".sol" files) with AMF0 and AMF3
// values, and the player's own storage settings kept in such files.
// Qt Core only: the fuzz target builds this file on its own.
namespace kelm::flashlso {

// The numbers are the AMF0 type markers.
enum class AmfType : quint8 {
    Number = 0,
    Boolean = 1,
    String = 2,
    Object = 3,
    Null = 5,
    Undefined = 6,
    Array = 8,
};

struct AmfProperty;

struct AmfValue
{
    AmfType type = AmfType::Number;
    double number = 0.0;
    bool isInteger = false; // an AMF3 integer, written back as one
    bool boolean = false;
    QString string;
    QList<AmfProperty> properties; // members of an Object; named part of an Array
    QList<AmfValue> items;         // dense part of an Array

    static AmfValue makeNumber(double v, bool integer = false);
    static AmfValue makeBoolean(bool v);
    static AmfValue makeString(const QString& v);
    static AmfValue makeObject(const QList<AmfProperty>& members);
};

struct AmfProperty
{
    QString name;
    AmfValue value;
};

struct SolFile
{
    QList<AmfProperty> properties;
    QString name;
    quint32 amfVersion = 0;
    bool existed = false;
    bool verified = false;
};

// Deepest nesting of objects and arrays a reader accepts.
constexpr int MaxDepth = 64;

bool parseSol(const QByteArray& data, QString* name, QList<AmfProperty>* properties, quint32* amfVersion);
// amfVersion 3 writes AMF3, anything else AMF0.
QByteArray serializeSol(const QString& name, const QList<AmfProperty>& properties, quint32 amfVersion);
// All or nothing: the old file stays unless every byte was written and committed.
bool writeSolFile(const QString& path, const QByteArray& bytes);
// Reads and parses a file and checks that it serialises back to the same bytes.
SolFile loadSettings(const QString& path, const QString& defaultName);

std::optional<AmfValue> findProperty(const QList<AmfProperty>& properties, const QString& name);
// Replaces the first property of that name in place, or appends one.
void setProperty(QList<AmfProperty>& properties, const QString& name, const AmfValue& value);

// Flash Player's settings folder under "APPDATA"; empty without it.
QString sysDir();
QString settingsSolPath();

bool applyStorageDefaults();
bool allowUnlimitedStorage(const QString& host);

} // namespace kelm::flashlso
