/*
 * Checks how update answers become view model states, and how the prompt turns those states into a
 * dialog or a forced screen. A scripted repository supplies the answers, a gate can hold one back
 * to show the state during a check, and a manual clock drives the periodic checks. The dismissed
 * version is kept in real preferences in a temporary directory, so a restart can be played through
 * by closing and reopening them.
 */
#include "backend/app_config.h"
#include "backend/async/clock.h"
#include "backend/box/box_store.h"
#include "backend/prefs.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"
#include "support/run_task.h"
#include "ui/update/update_prompt.h"
#include "ui/update/update_view_model.h"
#include "ui_fakes.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>

namespace tolvic {
namespace {

using Json = nlohmann::ordered_json;

// Answers the queued results in order (none when the queue is empty); a queued failure throws.
class ScriptedUpdateRepository : public UpdateRepository {
public:
    // With `fail` set the check throws and `info` is not used.
    struct Answer {
        std::optional<UpdateInfo> info;
        bool fail = false;
    };
    std::deque<Answer> answers;
    int calls = 0;
    test::Gate gate;

    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override
    {
        ++calls;
        // Stays empty when the queue has run out, which reads as a successful check that found no
        // update.
        Answer answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        return respond(answer);
    }

private:
    // The answer is passed by value so that it lives in the coroutine while the gate holds it.
    QCoro::Task<std::optional<UpdateInfo>> respond(Answer answer)
    {
        co_await gate.wait();
        if (answer.fail)
            throw std::runtime_error("check failed");
        co_return answer.info;
    }
};

// An update from 2.0.0 that the user may decline; forced() differs only in the last flag.
UpdateInfo optional(const char *latest)
{
    return UpdateInfo{QStringLiteral("2.0.0"), QString::fromLatin1(latest), false};
}

UpdateInfo forced(const char *latest)
{
    return UpdateInfo{QStringLiteral("2.0.0"), QString::fromLatin1(latest), true};
}

class UpdateViewModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().reset(true);
        // The checks themselves never use these addresses, since the repository is scripted.
        const Json env =
            Json::parse(R"({"ENV_NAME": "UNIT", "GATEWAY_URL": "http://127.0.0.1:1/graphql", "SYNC_URL": "http://127.0.0.1:1/sync",
            "WS_URL": "ws://127.0.0.1:1/graphql", "NEW_WS_URL": "ws://127.0.0.1:1/realtime", "ALLOW_SCREENSHOTS": true,
            "WEBSOCKET_ENABLED": true, "USE_VODOZEMAC": false})");
        ServiceRegistry::instance().put<AppConfig>(std::make_shared<AppConfig>(AppConfig::fromEnvironment(Environment::fromEnv(env))),
                                                   true);
        BoxStore::instance().setHomeDirectory(m_dir.path());
        ServiceRegistry::instance().put<SecretStore>(test::runSync(SecretStore::open(m_dir.path(), SecretStore::Backend::KeyFile)), true);
        test::runSync(Prefs::init());
    }

    void TearDown() override
    {
        Prefs::reset();
        BoxStore::instance().closeAll();
        ServiceRegistry::instance().reset(true);
    }

    // A restart of the process: the preference box is read again from its file.
    void restart()
    {
        Prefs::reset();
        BoxStore::instance().closeAll();
        test::runSync(Prefs::init());
    }

    void check(UpdateViewModel &model) { test::runSync(model.checkForUpdate()); }

    QTemporaryDir m_dir;
    std::shared_ptr<ScriptedUpdateRepository> repository = std::make_shared<ScriptedUpdateRepository>();
    // Time stands still until a test advances it.
    ManualClock clock;
};

TEST_F(UpdateViewModelTest, ChecksGiveTheStatesOfTheTable)
{
    Prefs::setLastDismissedUpdateVersion(QStringLiteral("2.1.0"));
    struct Row {
        ScriptedUpdateRepository::Answer answer;
        UpdateStatus status;
        std::optional<UpdateInfo> info;
        std::optional<QString> error;
    };
    // The rows share one model, so their order counts. The failed second row still shows 2.2.0
    // from the first. With 2.1.0 dismissed, an optional 2.1.0 leaves the status idle but keeps its
    // info, a forced 2.1.0 is reported anyway, and 2.1.1 is reported because it is another
    // version.
    const Row rows[] = {
        {{optional("2.2.0")}, UpdateStatus::updateAvailable, optional("2.2.0"), std::nullopt},
        {{std::nullopt, true}, UpdateStatus::error, optional("2.2.0"), QStringLiteral("Failed to check for updates")},
        {{std::nullopt}, UpdateStatus::idle, std::nullopt, std::nullopt},
        {{optional("2.1.0")}, UpdateStatus::idle, optional("2.1.0"), std::nullopt},
        {{forced("2.1.0")}, UpdateStatus::updateAvailable, forced("2.1.0"), std::nullopt},
        {{optional("2.1.1")}, UpdateStatus::updateAvailable, optional("2.1.1"), std::nullopt},
    };
    UpdateViewModel model(repository, clock);
    for (const auto &row : rows)
        repository->answers.push_back(row.answer);
    int index = 0;
    for (const auto &row : rows) {
        check(model);
        EXPECT_EQ(model.state().status, row.status) << index;
        EXPECT_EQ(model.state().updateInfo, row.info) << index;
        EXPECT_EQ(model.state().errorMessage, row.error) << index;
        ++index;
    }
}

// The first two checks leave an error together with an older info, which is the state the third
// one starts from.
TEST_F(UpdateViewModelTest, CheckingKeepsTheInfoAndClearsTheError)
{
    UpdateViewModel model(repository, clock);
    repository->answers = {{optional("2.2.0")}, {std::nullopt, true}, {optional("2.3.0")}};
    check(model);
    check(model);
    ASSERT_EQ(model.state().status, UpdateStatus::error);
    repository->gate.close();
    // Runs as far as the closed gate and returns, so the checking state can be read before the
    // answer is there.
    auto task = model.checkForUpdate();
    EXPECT_EQ(model.state().status, UpdateStatus::checking);
    EXPECT_EQ(model.state().updateInfo, optional("2.2.0"));
    EXPECT_FALSE(model.state().errorMessage.has_value());
    repository->gate.open();
    test::runSync(std::move(task));
    EXPECT_EQ(model.state().updateInfo, optional("2.3.0"));
}

TEST_F(UpdateViewModelTest, DismissKeepsAVersionAwayAcrossRestarts)
{
    {
        UpdateViewModel model(repository, clock);
        repository->answers = {{optional("2.1.0")}};
        check(model);
        // Stores 2.1.0 as dismissed; the info stays and only the status falls back to idle.
        model.dismiss();
        EXPECT_EQ(model.state().status, UpdateStatus::idle);
        EXPECT_EQ(model.state().updateInfo, optional("2.1.0"));
    }
    restart();
    EXPECT_EQ(Prefs::lastDismissedUpdateVersion(), QStringLiteral("2.1.0"));
    UpdateViewModel model(repository, clock);
    repository->answers = {{optional("2.1.0")}, {optional("2.1.1")}};
    check(model);
    EXPECT_EQ(model.state().status, UpdateStatus::idle);
    check(model);
    EXPECT_EQ(model.state().status, UpdateStatus::updateAvailable);
}

TEST_F(UpdateViewModelTest, AForcedUpdateIsNeitherSuppressedNorDismissed)
{
    Prefs::setLastDismissedUpdateVersion(QStringLiteral("3.0.0"));
    UpdateViewModel model(repository, clock);
    repository->answers = {{forced("3.0.0")}};
    check(model);
    EXPECT_EQ(model.state().status, UpdateStatus::updateAvailable);
    // Replaces the stored version with a different one, so that a dismiss() which wrote 3.0.0
    // would be noticed below. The status does become idle, but nothing is remembered.
    Prefs::setLastDismissedUpdateVersion(QStringLiteral("1.0.0"));
    model.dismiss();
    EXPECT_EQ(Prefs::lastDismissedUpdateVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(model.state().status, UpdateStatus::idle);
}

TEST_F(UpdateViewModelTest, ChecksAtStartAndEveryFourHoursUntilClosed)
{
    UpdateViewModel model(repository, clock);
    model.startPeriodicChecks();
    test::drainEvents();
    EXPECT_EQ(repository->calls, 1);
    // Four hours are 14400 seconds. One second short of that must not start a check, and the next
    // second must.
    clock.advance(std::chrono::seconds(14399));
    test::drainEvents();
    EXPECT_EQ(repository->calls, 1);
    clock.advance(std::chrono::seconds(1));
    test::drainEvents();
    EXPECT_EQ(repository->calls, 2);
    // Two periods passed in one step have to give two checks, not one: 2 + 2 = 4.
    clock.advance(std::chrono::seconds(14400 * 2));
    test::drainEvents();
    EXPECT_EQ(repository->calls, 4);
    model.close();
    // No timer may be left on the clock after close(), so another full period adds no call.
    EXPECT_EQ(clock.pendingCount(), 0);
    clock.advance(std::chrono::seconds(14400));
    test::drainEvents();
    EXPECT_EQ(repository->calls, 4);
}

TEST_F(UpdateViewModelTest, PromptOffersEachOptionalVersionOncePerProcess)
{
    UpdateViewModel model(repository, clock);
    UpdatePrompt prompt;
    QSignalSpy opened(&prompt, &UpdatePrompt::openDialog);
    prompt.setViewModel(&model);

    // Four answers for four checks: 2.1.0 is offered, its repeat is not, 2.2.0 is offered, and
    // 2.3.0 arrives while the dialog for 2.2.0 is still open.
    repository->answers = {{optional("2.1.0")}, {optional("2.1.0")}, {optional("2.2.0")}, {optional("2.3.0")}};
    check(model);
    EXPECT_EQ(opened.count(), 1);
    EXPECT_TRUE(prompt.dialogOpen());
    prompt.dialogClosed();
    check(model); // the same version again: not offered
    EXPECT_EQ(opened.count(), 1);
    // A newer version while the dialog is open waits until it closes and the next report.
    model.emitState(model.state().copyWith(UpdateStatus::idle));
    check(model);
    EXPECT_EQ(opened.count(), 2);
    check(model);
    EXPECT_EQ(opened.count(), 2);
    prompt.dialogClosed();
    // Reports 2.3.0 again without a new check: copyWith changes the status and keeps the info.
    // Closing the dialog alone does not open the next one.
    model.emitState(model.state().copyWith(UpdateStatus::checking));
    model.emitState(model.state().copyWith(UpdateStatus::updateAvailable));
    EXPECT_EQ(opened.count(), 3);
    EXPECT_FALSE(prompt.forcedUpdateShown());
}

TEST_F(UpdateViewModelTest, ForcedScreenShowsExactlyWhileTheStateSaysForced)
{
    UpdateViewModel model(repository, clock);
    UpdatePrompt prompt;
    QSignalSpy opened(&prompt, &UpdatePrompt::openDialog);
    prompt.setViewModel(&model);
    repository->answers = {{forced("3.0.0")}, {forced("3.0.0")}, {std::nullopt}, {forced("3.0.0")}};

    check(model);
    EXPECT_TRUE(prompt.forcedUpdateShown());
    repository->gate.close();
    // During a repeated check the state is no longer "update available", so the forced screen goes
    // until the answer is in.
    auto task = model.checkForUpdate();
    EXPECT_FALSE(prompt.forcedUpdateShown()); // checking
    repository->gate.open();
    test::runSync(std::move(task));
    EXPECT_TRUE(prompt.forcedUpdateShown());
    // The third answer holds no update, which takes the screen away; the fourth brings it back, as
    // a forced version is not limited to one showing.
    check(model);
    EXPECT_FALSE(prompt.forcedUpdateShown());
    check(model);
    EXPECT_TRUE(prompt.forcedUpdateShown());
    // A forced version must not also open the dialog for optional ones.
    EXPECT_EQ(opened.count(), 0);
}

} // namespace
} // namespace tolvic
