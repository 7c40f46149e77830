/*
 * Turns a stored value into readable text by visiting the variant, with one branch per held type
 * chosen at compile time.
 */
#include "backend/database/sql_value.h"

namespace tolvic {

QString sqlValueText(const SqlValue &value)
{
    return std::visit(
        [](const auto &v) -> QString {
            using V = std::decay_t<decltype(v)>;
            // The final branch is left for QByteArray and shows the size only: three bytes give
            // "<3 bytes>".
            if constexpr (std::is_same_v<V, std::monostate>)
                return QStringLiteral("null");
            else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>)
                return QString::number(v);
            else if constexpr (std::is_same_v<V, QString>)
                return v;
            else
                return QStringLiteral("<%1 bytes>").arg(v.size());
        },
        value);
}

} // namespace tolvic
