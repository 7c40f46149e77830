// Where file dialogs start: the desktop's folder of the kind asked for, the home folder when the
// desktop names none or it was never made, never the program's working directory.
#include "backend/platform/user_folders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

// HOME and XDG_CONFIG_HOME point into a folder of the test's own while it lives.
class UserFoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        home = root.filePath(QStringLiteral("home"));
        config = root.filePath(QStringLiteral("config"));
        ASSERT_TRUE(QDir().mkpath(home) && QDir().mkpath(config));
        for (const char *name : {"HOME", "XDG_CONFIG_HOME"})
            saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
    }
    void TearDown() override
    {
        for (const auto &[name, value] : saved) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    void writeUserDirs(const QByteArray &content)
    {
        QFile file(config + QStringLiteral("/user-dirs.dirs"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }

    QTemporaryDir root;
    QString home;
    QString config;
    std::vector<std::pair<const char *, std::optional<QByteArray>>> saved;
};

TEST_F(UserFoldersTest, EachKindStartsInItsFolderWhenItExistsAndAtHomeOtherwise)
{
    // The desktop's settings name a pictures folder elsewhere; the others keep their usual names.
    const QString pictures = root.filePath(QStringLiteral("Bilder"));
    ASSERT_TRUE(QDir().mkpath(pictures));
    writeUserDirs("XDG_PICTURES_DIR=\"" + pictures.toUtf8() + "\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Downloads")));

    const QString homePath = QDir(home).canonicalPath();
    const struct {
        UserFolder kind;
        QString expected;
    } cases[] = {
        {UserFolder::home, homePath},
        {UserFolder::pictures, QDir(pictures).canonicalPath()},
        {UserFolder::downloads, homePath + QStringLiteral("/Downloads")},
        {UserFolder::documents, homePath}, // named, never made
        {UserFolder::videos, homePath},    // not named, not made
    };
    for (const auto &c : cases)
        EXPECT_EQ(QDir(userFolder(c.kind)).canonicalPath(), c.expected) << int(c.kind);

    // Made meanwhile, a folder is used from then on.
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Papers")));
    EXPECT_EQ(QDir(userFolder(UserFolder::documents)).canonicalPath(), homePath + QStringLiteral("/Papers"));
    for (UserFolder kind : {UserFolder::home, UserFolder::pictures, UserFolder::videos, UserFolder::documents, UserFolder::downloads})
        EXPECT_NE(QDir(userFolder(kind)).canonicalPath(), QDir::current().canonicalPath()) << int(kind);
}

} // namespace
