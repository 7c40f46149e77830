#pragma once

#include "backend/box/box_key.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tolvic {

// One stored value of a box, as the file holds it: a type code and its content. The preference
// and geofence boxes store only texts and nones; every other type is read for completeness.
struct BoxValue {
    enum class Type : quint8 {
        None = 0,
        Int = 1,
        Double = 2,
        Bool = 3,
        Text = 4,
        Bytes = 5,
        IntList = 6,
        DoubleList = 7,
        BoolList = 8,
        TextList = 9,
        List = 10,
        Map = 11,
        ReferenceList = 12,
        DateTimeWithoutZone = 16,
        BigInt = 17,
        DateTime = 18,
    };

    Type type = Type::None;
    // Int, Double, and the milliseconds since the epoch of both date-time types.
    double number = 0;
    // Bool; for DateTime, whether the time is UTC.
    bool flag = false;
    // Text; the decimal digits of a BigInt; the box name of a ReferenceList.
    QString text;
    QByteArray bytes;
    // IntList and DoubleList.
    std::vector<double> numbers;
    std::vector<bool> flags;
    QStringList texts;
    // List items; for a Map, keys and values alternate.
    std::vector<BoxValue> items;
    std::vector<BoxKey> keys;

    static BoxValue none() { return {}; }
    static BoxValue fromText(QString value)
    {
        BoxValue result;
        result.type = Type::Text;
        result.text = std::move(value);
        return result;
    }
    static BoxValue fromOptionalText(const std::optional<QString> &value) { return value ? fromText(*value) : none(); }

    bool isNone() const { return type == Type::None; }
    // The text of a Text value; none for every other type.
    std::optional<QString> toText() const
    {
        if (type == Type::Text)
            return text;
        return std::nullopt;
    }

    bool operator==(const BoxValue &other) const = default;
};

} // namespace tolvic
