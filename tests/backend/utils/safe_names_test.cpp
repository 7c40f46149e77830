/*
 * Checks which ids and file extensions are accepted as plain, and holds isPlainId and
 * DatabaseFile::isValidUserId to the same answers.
 */
#include "backend/database/database_file.h"
#include "backend/utils/safe_names.h"

#include <gtest/gtest.h>

using namespace tolvic;

// The whole text is checked: a line break after the last allowed character ("abc\n") is refused,
// which "^…$" patterns let through.
TEST(SafeNames, IdsAndExtensionsAreCheckedWhole)
{
    // The longest id accepted; the refused list adds one more letter, which makes 65.
    const QString longest(64, QLatin1Char('a'));
    for (const QString &good : {QStringLiteral("a"), QStringLiteral("3f2c-AB_9"), longest}) {
        EXPECT_TRUE(isPlainId(good)) << good.toStdString();
        EXPECT_TRUE(DatabaseFile::isValidUserId(good)) << good.toStdString();
    }
    // The last entry starts with a null character, which is part of a QString's length and does
    // not end the text.
    for (const QString &bad :
         {QString(), QStringLiteral("abc\n"), QStringLiteral("abc\r\n"), QStringLiteral("\nabc"), QStringLiteral("a\nb"),
          QStringLiteral("abc\u2028"), QStringLiteral("../x"), QStringLiteral("a b"), QStringLiteral("a.b"), QStringLiteral("é"),
          longest + QLatin1Char('a'), QString(QChar(0)) + QStringLiteral("a")}) {
        EXPECT_FALSE(isPlainId(bad)) << bad.toStdString();
        EXPECT_FALSE(DatabaseFile::isValidUserId(bad)) << bad.toStdString();
    }

    // Sixteen characters is the longest extension accepted here; the refused list has one of
    // seventeen.
    for (const QString &good : {QStringLiteral("jpg"), QStringLiteral("ABCDEFGHIJKLMNOP"), QStringLiteral("7z")})
        EXPECT_TRUE(isPlainExtension(good)) << good.toStdString();
    for (const QString &bad : {QString(), QStringLiteral("txt\n"), QStringLiteral("tar.gz"), QStringLiteral("ABCDEFGHIJKLMNOPQ"),
                               QStringLiteral("a_b"), QStringLiteral("/x")})
        EXPECT_FALSE(isPlainExtension(bad)) << bad.toStdString();
}
