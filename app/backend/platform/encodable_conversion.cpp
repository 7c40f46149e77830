/*
 * Converts between QVariant and the codec's variant value, calling itself for nested lists and
 * maps. toEncodable() chooses by the variant's type id and throws for a type without a codec form,
 * so one such element deep inside fails the whole conversion. fromEncodable() has a form for every
 * alternative. A round trip keeps the values but not always the types: a float returns as a
 * double, a QVariantHash as a QVariantMap and a QStringList as a QVariantList.
 */
#include "backend/platform/encodable_conversion.h"

#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <limits>
#include <type_traits>

namespace tolvic {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

namespace {

// Both ends of the 32-bit range count as fitting: 2147483647 becomes an int32_t, 2147483648 an
// int64_t.
EncodableValue integer(qint64 number)
{
    if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())
        return EncodableValue(static_cast<int32_t>(number));
    return EncodableValue(static_cast<int64_t>(number));
}

// Serves QVariantMap and QVariantHash, whose iterators both offer key() and value(). Entries are
// appended in iteration order: sorted by key for a map, in no fixed order for a hash.
template<typename Map>
EncodableValue fromMap(const Map &map)
{
    EncodableMap entries;
    entries.reserve(map.size());
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        entries.emplace_back(EncodableValue(it.key().toStdString()), toEncodable(it.value()));
    return EncodableValue(std::move(entries));
}

} // namespace

EncodableValue toEncodable(const QVariant &value)
{
    // In Qt 6 isNull() does not look into the held value, so a variant holding a null QString
    // passes this check and becomes an empty text.
    if (!value.isValid() || value.isNull())
        return EncodableValue();
    switch (value.typeId()) {
    case QMetaType::Bool:
        return EncodableValue(value.toBool());
    // These types all fit into qint64, so one signed reading loses nothing. ULong is left to the
    // checked case below because it has 64 bits on some platforms.
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return integer(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong number = value.toULongLong();
        // Without this check the cast would turn large numbers negative: 9223372036854775807
        // passes, 9223372036854775808 throws.
        if (number > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            throw UnsupportedValueError("an unsigned integer past the 64-bit signed range");
        return integer(static_cast<qint64>(number));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return EncodableValue(value.toDouble());
    case QMetaType::QString:
        return EncodableValue(value.toString().toStdString());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return EncodableValue(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    // toList() also turns a QStringList into variants, so its texts take the QString case one by
    // one.
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        EncodableList elements;
        elements.reserve(list.size());
        for (const QVariant &element : list)
            elements.push_back(toEncodable(element));
        return EncodableValue(std::move(elements));
    }
    case QMetaType::QVariantMap:
        return fromMap(value.toMap());
    case QMetaType::QVariantHash:
        return fromMap(value.toHash());
    default:
        break;
    }
    throw UnsupportedValueError(std::string("no codec form for a value of type ") + value.typeName());
}

// The lambda is compiled once for each alternative, and `if constexpr` keeps only the branch for
// that type, so a branch may use members the other types lack.
QVariant fromEncodable(const EncodableValue &value)
{
    return std::visit(
        [](const auto &v) -> QVariant {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return QVariant();
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
                return QVariant(v);
            } else if constexpr (std::is_same_v<T, int32_t>) {
                return QVariant(static_cast<int>(v));
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // int64_t is `long` on some platforms, for which QVariant has no constructor of
                // its own; the cast selects qlonglong everywhere.
                return QVariant(static_cast<qlonglong>(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return QVariant(QString::fromStdString(v));
            } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
                return QVariant(QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size())));
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                QVariantMap map;
                for (const auto &[key, entry] : v) {
                    // get() yields a null pointer for a key that is not a string. Keys that end up
                    // with the same text share one entry, and the later value replaces the
                    // earlier.
                    const std::string *text = key.template get<std::string>();
                    map.insert(text ? QString::fromStdString(*text) : QString::fromStdString(engine::describe(key)), fromEncodable(entry));
                }
                return map;
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                QVariantList list;
                list.reserve(static_cast<qsizetype>(v.size()));
                for (const EncodableValue &element : v)
                    list.append(fromEncodable(element));
                return list;
            } else {
                // The typed number lists end here. Floats are widened to double, as a QVariantList
                // element has no need of the narrower type. The result is a plain list, so
                // toEncodable() would turn it into an EncodableList and not back into a typed one.
                QVariantList list;
                list.reserve(static_cast<qsizetype>(v.size()));
                for (const auto number : v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(number)>, int64_t>)
                        list.append(QVariant(static_cast<qlonglong>(number)));
                    else if constexpr (std::is_same_v<std::decay_t<decltype(number)>, float>)
                        list.append(QVariant(static_cast<double>(number)));
                    else
                        list.append(QVariant(number));
                }
                return list;
            }
        },
        static_cast<const engine::EncodableVariant &>(value));
}

} // namespace tolvic
