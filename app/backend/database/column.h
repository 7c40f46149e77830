/*
 * Describes database columns at compile time and converts their values between C++, SQL, display
 * text, JSON and hashes. A kind fixes the C++ type and the conversions of a plain value; Column
 * adds nullability on top and ties the kind to a field in the row and one in the change record.
 * ColumnInfo carries the same facts without template parameters, so that code such as the table
 * statement can treat columns alike. makeColumn fills both from one set of template arguments,
 * which keeps them in agreement.
 */
#pragma once

#include "backend/database/database_exceptions.h"
#include "backend/database/enum_converters.h"
#include "backend/database/sql_value.h"
#include "backend/database/timestamp.h"
#include "backend/database/value.h"

#include <nlohmann/json.hpp>

#include <QHash>
#include <QString>

#include <optional>
#include <type_traits>

namespace tolvic {

// Column flags.
enum : unsigned {
    // Has no bit of its own, so it cannot be tested with &; a column is not null when kNullable is
    // missing.
    kNotNull = 0,
    kNullable = 1u << 0,
    // Filled with the current UTC time when an insert leaves it absent.
    kClientNow = 1u << 1,
    // Key material, pickles, face data or message text: never shown in a text form.
    kSecret = 1u << 2,
    // "id" INTEGER ... PRIMARY KEY AUTOINCREMENT
    kAutoIncrement = 1u << 3,
    // SQL default of the empty text.
    kDefaultEmptyText = 1u << 4,
};

// Column kinds: how a field is stored and read back.
struct TextKind {
    using Type = QString;
    // The kinds share no base class: Column and makeColumn find these members by name, so a new
    // kind needs the same set, and a missing one shows up as a compile error where it is used.
    static constexpr const char *sqlType = "TEXT";
    static constexpr bool isEnum = false;
    static constexpr bool isBool = false;
    static SqlValue toSql(const QString &v) { return v; }
    static QString fromSql(const SqlValue &v)
    {
        if (const auto *s = std::get_if<QString>(&v))
            return *s;
        // A blob is read as UTF-8, and other stored types go through sqlValueText, so unlike the
        // numeric kinds this one throws no MappingException of its own on a type mismatch.
        if (const auto *b = std::get_if<QByteArray>(&v))
            return QString::fromUtf8(*b);
        return sqlValueText(v);
    }
    static QString text(const QString &v) { return v; }
    static nlohmann::ordered_json json(const QString &v) { return v.toStdString(); }
    static std::size_t hash(const QString &v) { return ::qHash(v); }
};

struct IntKind {
    using Type = std::int64_t;
    static constexpr const char *sqlType = "INTEGER";
    static constexpr bool isEnum = false;
    static constexpr bool isBool = false;
    static SqlValue toSql(std::int64_t v) { return v; }
    // A stored real is cut towards zero, so 2.9 reads as 2. Text, blob or null throws; BoolKind
    // and EnumKind read through here and inherit both rules.
    static std::int64_t fromSql(const SqlValue &v)
    {
        if (const auto *i = std::get_if<std::int64_t>(&v))
            return *i;
        if (const auto *d = std::get_if<double>(&v))
            return static_cast<std::int64_t>(*d);
        throw MappingException(QStringLiteral("Expected an integer"));
    }
    static QString text(std::int64_t v) { return QString::number(v); }
    static nlohmann::ordered_json json(std::int64_t v) { return v; }
    static std::size_t hash(std::int64_t v) { return ::qHash(v); }
};

struct RealKind {
    using Type = double;
    static constexpr const char *sqlType = "REAL";
    static constexpr bool isEnum = false;
    static constexpr bool isBool = false;
    static SqlValue toSql(double v) { return v; }
    // Accepts an integer as well, so a whole number stored without a fraction still reads as a
    // double.
    static double fromSql(const SqlValue &v)
    {
        if (const auto *d = std::get_if<double>(&v))
            return *d;
        if (const auto *i = std::get_if<std::int64_t>(&v))
            return static_cast<double>(*i);
        throw MappingException(QStringLiteral("Expected a number"));
    }
    static QString text(double v)
    {
        // 17 significant digits are enough to get the same double back from the text. A whole
        // number then gains ".0" to stay recognisable as a real: 3 becomes "3.0", while 1e+20 is
        // left alone. The test for 'n' keeps "nan" and "inf" free of the suffix.
        QString t = QString::number(v, 'g', 17);
        if (!t.contains(QLatin1Char('.')) && !t.contains(QLatin1Char('e')) && !t.contains(QLatin1Char('n')))
            t += QStringLiteral(".0");
        return t;
    }
    static nlohmann::ordered_json json(double v) { return v; }
    static std::size_t hash(double v) { return ::qHash(v); }
};

struct BoolKind {
    using Type = bool;
    static constexpr const char *sqlType = "INTEGER";
    static constexpr bool isEnum = false;
    static constexpr bool isBool = true;
    static SqlValue toSql(bool v) { return std::int64_t(v ? 1 : 0); }
    // Any integer other than 0 reads as true, although toSql writes only 0 and 1.
    static bool fromSql(const SqlValue &v) { return IntKind::fromSql(v) != 0; }
    static QString text(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
    static nlohmann::ordered_json json(bool v) { return v; }
    static std::size_t hash(bool v) { return ::qHash(v); }
};

struct TimeKind {
    using Type = Timestamp;
    static constexpr const char *sqlType = "TEXT";
    static constexpr bool isEnum = false;
    static constexpr bool isBool = false;
    static SqlValue toSql(const Timestamp &v) { return v.toSql(); }
    static Timestamp fromSql(const SqlValue &v)
    {
        // Only text is accepted here; a number or a blob is refused instead of being interpreted
        // as a time.
        const auto *s = std::get_if<QString>(&v);
        if (!s)
            throw MappingException(QStringLiteral("Expected a time text"));
        return Timestamp::fromSql(*s);
    }
    static QString text(const Timestamp &v) { return v.toString(); }
    // JSON carries a time as a number of milliseconds, whereas the database holds text; the two
    // forms are not interchangeable.
    static nlohmann::ordered_json json(const Timestamp &v) { return v.millisecondsSinceEpoch(); }
    static std::size_t hash(const Timestamp &v) { return tolvic::qHash(v); }
};

// The Converter decides which number stands for which enumerator. It must offer toSql, fromSql
// taking an integer, and a compile-time hasJsonForm, which selects the JSON form below.
template<typename E, typename Converter>
struct EnumKind {
    using Type = E;
    static constexpr const char *sqlType = "INTEGER";
    static constexpr bool isEnum = true;
    static constexpr bool isBool = false;
    static SqlValue toSql(E v) { return Converter::toSql(v); }
    static E fromSql(const SqlValue &v) { return Converter::fromSql(IntKind::fromSql(v)); }
    static QString text(E v) { return enumText(v); }
    static nlohmann::ordered_json json(E v)
    {
        // Index-coded enums give their position; own-code ones the value itself, by name.
        if constexpr (Converter::hasJsonForm)
            return Converter::toSql(v);
        else
            return enumText(v).toStdString();
    }
    static std::size_t hash(E v) { return ::qHash(static_cast<int>(v)); }
};

using ContactStatusKind = EnumKind<ContactStatus, ContactStatusConverter>;
using AttachmentMessageStatusKind = EnumKind<AttachmentMessageStatus, IndexConverter<AttachmentMessageStatus>>;
using ConversationTypeKind = EnumKind<ConversationType, IndexConverter<ConversationType>>;
using ConversationMemberStatusKind = EnumKind<ConversationMemberStatus, IndexConverter<ConversationMemberStatus>>;
using MessageChannelKind = EnumKind<MessageChannel, IndexConverter<MessageChannel>>;
using MessageTypeKind = EnumKind<MessageType, IndexConverter<MessageType>>;
using MessageRecipientStatusKind = EnumKind<MessageRecipientStatus, MessageRecipientStatusConverter>;
using MessageKeyTypeKind = EnumKind<MessageKeyType, IndexConverter<MessageKeyType>>;
using RequestMessageTypeKind = EnumKind<RequestMessageType, RequestMessageTypeConverter>;
using SystemMessageTypeKind = EnumKind<SystemMessageType, IndexConverter<SystemMessageType>>;

// Nullability is part of the C++ type: IntKind with kNullable gives std::optional<std::int64_t>,
// without it a plain std::int64_t. Other flags leave the type unchanged.
template<typename Kind, unsigned Flags>
using FieldType = std::conditional_t<(Flags & kNullable) != 0, std::optional<typename Kind::Type>, typename Kind::Type>;

// What the schema knows of one column, independent of its C++ type.
struct ColumnInfo {
    // The three texts are borrowed pointers, so they must live as long as the column description;
    // string literals do.
    const char *sqlName;
    const char *fieldName;
    const char *sqlType;
    unsigned flags;
    bool isEnum;
    // Makes declaration() add the CHECK clause, since sqlType is INTEGER for both a bool and a
    // plain integer.
    bool isBool;

    bool nullable() const { return (flags & kNullable) != 0; }
    bool secret() const { return (flags & kSecret) != 0; }
    bool autoIncrement() const { return (flags & kAutoIncrement) != 0; }
    bool hasClientDefault() const { return (flags & kClientNow) != 0; }
    // A writer must give it on insert: not nullable, no default of either kind, no autoincrement.
    bool requiredOnInsert() const { return !nullable() && (flags & (kClientNow | kDefaultEmptyText | kAutoIncrement)) == 0; }
    QString name() const { return QString::fromLatin1(sqlName); }
    QString field() const { return QString::fromLatin1(fieldName); }
    QString quotedName() const { return QLatin1Char('"') + name() + QLatin1Char('"'); }
    // As written in the table statement: "name" TYPE NOT NULL DEFAULT ... CONSTRAINT
    QString declaration() const;
};

// A column bound to its row and change-record fields.
template<typename Kind, unsigned Flags, typename Row, typename Companion>
struct Column {
    using K = Kind;
    using Field = FieldType<Kind, Flags>;
    static constexpr bool nullable = (Flags & kNullable) != 0;

    ColumnInfo info;
    // Pointers to members, not to data: they name a field and need a row or change record to be
    // applied to.
    Field Row::*rowMember;
    Value<Field> Companion::*companionMember;

    static SqlValue toSql(const Field &value)
    {
        // The choice has to be made at compile time, because a field that is not nullable is no
        // std::optional and *value would not compile for it. An empty optional becomes a
        // default-constructed SqlValue.
        if constexpr (nullable)
            return value ? Kind::toSql(*value) : SqlValue{};
        else
            return Kind::toSql(value);
    }

    static bool isNone(const Field &value)
    {
        if constexpr (nullable)
            return !value.has_value();
        else
            return (void)value, false;
    }

    static QString text(const Field &value, bool secret)
    {
        // Tested before the mask, so an empty secret field reads "null" and only a present one
        // "***". It also guarantees that the dereference below has a value.
        if (isNone(value))
            return QStringLiteral("null");
        if (secret)
            return QStringLiteral("***");
        if constexpr (nullable)
            return Kind::text(*value);
        else
            return Kind::text(value);
    }

    static nlohmann::ordered_json json(const Field &value)
    {
        if constexpr (nullable)
            return value ? Kind::json(*value) : nlohmann::ordered_json(nullptr);
        else
            return Kind::json(value);
    }

    static std::size_t hash(const Field &value)
    {
        // Empty fields share one fixed hash. A present value may happen to hash to the same
        // number, so equal hashes do not prove equal fields.
        if constexpr (nullable)
            return value ? Kind::hash(*value) : 0x51ed27u;
        else
            return Kind::hash(value);
    }
};

// Kind and Flags are given explicitly, while Row and Companion are deduced from the member
// pointers. A field whose type does not fit the kind and flags, such as a plain QString with
// kNullable, is rejected by the compiler.
template<typename Kind, unsigned Flags, typename Row, typename Companion>
constexpr Column<Kind, Flags, Row, Companion> makeColumn(const char *sqlName, const char *fieldName, FieldType<Kind, Flags> Row::*rowMember,
                                                         Value<FieldType<Kind, Flags>> Companion::*companionMember)
{
    // The inner braces follow the declaration order of ColumnInfo. Neighbours of the same type,
    // such as the two names or the two bools, would swap without a compile error if that order
    // changed.
    return {{sqlName, fieldName, Kind::sqlType, Flags, Kind::isEnum, Kind::isBool}, rowMember, companionMember};
}

} // namespace tolvic
