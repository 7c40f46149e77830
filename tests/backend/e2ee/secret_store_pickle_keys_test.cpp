#include "backend/e2ee/secret_store_pickle_keys.h"
#include "backend/secrets/secret_store.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace tolvic {
namespace {

class SecretStorePickleKeysTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<SecretStore> store;
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = test::runSync(SecretStore::open(dir.path(), SecretStore::Backend::KeyFile));
    }
};

TEST_F(SecretStorePickleKeysTest, InstallationKeyIs32BytesAndStaysTheSame)
{
    SecretStorePickleKeys source(store);
    const PickleKeys first = test::runSync(source.pickleKeys());
    EXPECT_EQ(first.installationKey.size(), 32);
    // Asked many times, as every manager does: always the same key, never an empty one.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(test::runSync(source.pickleKeys()).installationKey, first.installationKey);
    // A new source in a later run of the program reads the same stored key.
    SecretStorePickleKeys later(test::runSync(SecretStore::open(dir.path(), SecretStore::Backend::KeyFile)));
    EXPECT_EQ(test::runSync(later.pickleKeys()).installationKey, first.installationKey);
    ASSERT_TRUE(first.legacyStaticKey.has_value());
    EXPECT_NE(*first.legacyStaticKey, first.installationKey);
}

} // namespace
} // namespace tolvic
