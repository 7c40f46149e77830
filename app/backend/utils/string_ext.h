#pragma once

#include <QString>

namespace tolvic {

// "." and the part after the last dot ("a.b.PNG" -> ".PNG", ".env" -> ".env"); "" without a dot.
QString extension(const QString &fileName);

// First name, a blank, last name, of any user row.
template<typename UserRow>
QString fullName(const UserRow &user)
{
    return user.firstName + QLatin1Char(' ') + user.lastName;
}

} // namespace tolvic
