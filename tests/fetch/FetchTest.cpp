// quarnel-fetch as a program of its own, against emulated boxes in this process: what it stores,
// how it fails, how it stops, and beside a desktop session writing the same database.
#include <unistd.h>

#include <QSqlQuery>
#include <QTemporaryFile>
#include <QThread>
#include <csignal>
#include <map>
#include <tuple>

#include "monitor/can/CanObjects.h"
#include "monitor/data/BoxLock.h"
#include "tests/data/DataHarness.h"

namespace datatest {
namespace {

using Samples = StoredSamples;

// quarnel-fetch started in the background, its output in a file of its own.
class FetchProcess {
public:
    explicit FetchProcess(const QStringList& arguments) {
        EXPECT_TRUE(Log.open());
        Pid = StartProgram(QUARNEL_FETCH_PROGRAM, arguments, Log.handle());
    }
    ~FetchProcess() {
        if (Pid > 0 && ExitCode == -2) {
            kill(Pid, SIGKILL);
            Wait();
        }
    }
    void Signal(int signal) const { kill(Pid, signal); }
    int Wait() {
        ExitCode = WaitForProgram(Pid);
        return ExitCode;
    }
    QString Output() {
        Log.seek(0);
        return QString::fromLocal8Bit(Log.readAll());
    }

private:
    QTemporaryFile Log;
    pid_t Pid = -1;
    int ExitCode = -2;
};

// The periods one download asks for, newest first from the box's current period, and what the
// box's model holds for them.
Samples ModelSamples(const kestemu::Emulator& box, const std::vector<int>& modules) {
    const kestemu::CivilTime now = box.now();
    Samples samples;
    for (int module : modules) {
        for (uint8_t resolution : {Res_Ten_Minutes, Res_Day, Res_Month, Res_Year}) {
            for (const auto& [period, value] : ModelDownload(box, now, module, resolution)) {
                samples[{module, resolution, period.toString("yyyy-MM-dd HH:mm:ss")}] = value;
            }
        }
    }
    return samples;
}

class FetchTest : public MonitorTest {
protected:
    QStringList Arguments(QStringList more = {}) const {
        return QStringList{"--data-dir", Folder->Folder(), "--request-delay", "0"} + more;
    }

    Samples Stored(int32_t kestId) { return SamplesOfKest(*UserData, kestId); }

    // Every stored sample is the model's, and with complete set every one of the model's is
    // stored.
    ::testing::AssertionResult Holds(int32_t kestId, const Samples& model, bool complete) {
        const Samples stored = Stored(kestId);
        for (const auto& [key, value] : stored) {
            const auto expected = model.find(key);
            if (expected == model.end() || !SameYield(value, expected->second)) {
                return ::testing::AssertionFailure()
                       << "module " << std::get<0>(key) << " resolution " << std::get<1>(key)
                       << " at " << std::get<2>(key).toStdString() << ": stored " << value;
            }
        }
        if (complete && stored.size() != model.size()) {
            return ::testing::AssertionFailure()
                   << stored.size() << " stored, " << model.size() << " in the model";
        }
        return ::testing::AssertionSuccess();
    }

    QString Pragma(const QString& statement) {
        QSqlQuery query(QSqlDatabase::database(UserData->ConnectionName()));
        EXPECT_TRUE(query.exec(statement) && query.next());
        return query.value(0).toString();
    }

    // What changes whenever a sample row is written, even with the values it had: SQLite's
    // last row id (an upsert that replaces makes a new row), PostgreSQL's row versions (an
    // upsert there takes a sequence number even when it writes nothing).
    QString RowWrites() {
        return Pragma(TestingPostgres()
                          ? "SELECT COUNT(*) || ':' || md5(string_agg(xmin::text, ',' ORDER BY "
                            "sample_id)) FROM samples"
                          : "SELECT (SELECT COUNT(*) FROM samples) || ':' || seq FROM "
                            "sqlite_sequence WHERE name = 'samples'");
    }
};

TEST_F(FetchTest, TwoBoxesAreStoredExactlyAndASecondRunChangesNothing) {
    kestemu::Config second = DefaultBoxConfig();
    second.seed = 99;
    second.inverters = "AC";
    KestSpec one;
    one.Name = "One";
    one.Port = StartBox().port();
    KestSpec two;
    two.Name = "Two";
    two.Port = StartBox(second).port();
    two.Present = {Module_Type_Total, Module_Type_A, Module_Type_C};
    KestSpec away;  // off line: not downloaded unless named
    away.Name = "Away";
    away.Online = false;
    away.Port = 1;
    const int32_t kestOne = AddKest(one);
    const int32_t kestTwo = AddKest(two);
    AddKest(away);

    FetchProcess first(Arguments());
    ASSERT_EQ(first.Wait(), 0) << first.Output().toStdString();
    EXPECT_TRUE(Holds(kestOne, ModelSamples(*Boxes[0], {128, 4, 8, 12}), true));
    EXPECT_TRUE(Holds(kestTwo, ModelSamples(*Boxes[1], {128, 4, 12}), true));
    EXPECT_TRUE(
        first.Output().contains("One, days: complete, 1464 samples received, 1464 rows "
                                "added or changed"))
        << first.Output().toStdString();

    const QString writes = RowWrites();
    FetchProcess again(Arguments({"--quiet"}));
    ASSERT_EQ(again.Wait(), 0) << again.Output().toStdString();
    const QString output = again.Output();
    EXPECT_EQ(output.count(" 0 rows added or changed"), 8) << output.toStdString();
    EXPECT_EQ(RowWrites(), writes);
}

TEST_F(FetchTest, ASessionTheServerEndsIsOpenedAgainAndTheResolutionDownloadedAgain) {
    QUARNEL_POSTGRES_ONLY();
    KestSpec one;
    one.Port = StartBox().port();
    const int32_t kest = AddKest(one);
    FetchProcess fetch({"--data-dir", Folder->Folder(), "--request-delay", "5"});
    ASSERT_TRUE(WaitFor([&] { return Count("SELECT 1 FROM samples") > 100; }, 60s))
        << fetch.Output().toStdString();
    Folder->Sql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND application_name = 'quarnel-fetch'");
    ASSERT_EQ(fetch.Wait(), 0) << fetch.Output().toStdString();
    const QString output = fetch.Output();
    EXPECT_EQ(output.count("cannot be reached"), 1) << output.toStdString();
    EXPECT_EQ(output.count("is reachable again"), 1) << output.toStdString();
    EXPECT_FALSE(output.contains("not stored")) << output.toStdString();
    EXPECT_TRUE(Holds(kest, ModelSamples(*Boxes[0], {128, 4, 8, 12}), true));
}

TEST_F(FetchTest, ARefusedLoginFailsThatBoxOnly) {
    kestemu::Config refusing = DefaultBoxConfig();
    refusing.faults.refuse_logins = true;
    KestSpec good;
    good.Name = "Good";
    good.Port = StartBox().port();
    KestSpec locked;
    locked.Name = "Locked";
    locked.Port = StartBox(refusing).port();
    const int32_t kestGood = AddKest(good);
    AddKest(locked);

    FetchProcess fetch(Arguments());
    EXPECT_EQ(fetch.Wait(), 1);
    const QString output = fetch.Output();
    EXPECT_TRUE(output.contains("No response Locked Login failed: Check username and password."))
        << output.toStdString();
    EXPECT_TRUE(output.contains("Locked, 10 minutes: failed")) << output.toStdString();
    EXPECT_TRUE(Holds(kestGood, ModelSamples(*Boxes[0], {128, 4, 8, 12}), true));
}

TEST_F(FetchTest, ASecondRunIsRefusedAndTerminationKeepsWhatWasStored) {
    KestSpec spec;
    spec.Port = StartBox().port();
    const int32_t kest = AddKest(spec);

    FetchProcess slow({"--data-dir", Folder->Folder(), "--request-delay", "20"});
    ASSERT_TRUE(WaitFor([&] { return Count("SELECT 1 FROM samples") > 100; }, 20s));

    QByteArray output;
    EXPECT_EQ(RunProgram(QUARNEL_FETCH_PROGRAM, Arguments(), &output), 1);
    // On a shared store the run skips the box the first one holds, and has nothing left.
    EXPECT_TRUE(output.contains(TestingPostgres() ? "Roof: quarnel-fetch"
                                                  : "Another quarnel-fetch (process "))
        << output.toStdString();

    // A slow reply is on its way when the signal comes, and arrives while the run ends.
    kestemu::Faults slowReplies;
    slowReplies.delay_ms = 300;
    Boxes[0]->set_faults(slowReplies);
    QThread::msleep(50);
    const int before = Count("SELECT 1 FROM samples");
    slow.Signal(SIGTERM);
    const int exitCode = slow.Wait();
    Boxes[0]->set_faults({});
    const QString text = slow.Output();
    EXPECT_EQ(exitCode, 1) << text.toStdString();
    EXPECT_TRUE(text.contains("Interrupted: the downloads are cancelled")) << text.toStdString();
    EXPECT_TRUE(text.contains("Roof, 10 minutes: cancelled")) << text.toStdString();
    EXPECT_TRUE(text.contains("Roof, years: not downloaded")) << text.toStdString();
    EXPECT_GE(Count("SELECT 1 FROM samples"), before);
    if (!TestingPostgres()) {
        EXPECT_EQ(Pragma("PRAGMA integrity_check"), "ok");
    }
    EXPECT_TRUE(Holds(kest, ModelSamples(*Boxes[0], {128, 4, 8, 12}), false));

    // The lock went with the process: the next run completes the data.
    EXPECT_EQ(RunProgram(QUARNEL_FETCH_PROGRAM, Arguments(), &output), 0) << output.toStdString();
    EXPECT_TRUE(Holds(kest, ModelSamples(*Boxes[0], {128, 4, 8, 12}), true));
}

TEST_F(FetchTest, OnASharedStoreABoxAnotherProgramDownloadsIsSkippedOnOneLine) {
    QUARNEL_POSTGRES_ONLY();
    KestSpec roof;
    roof.Port = StartBox().port();
    KestSpec shed;
    shed.Name = "Shed";
    shed.Port = StartBox().port();
    const int32_t kestRoof = AddKest(roof);
    const int32_t kestShed = AddKest(shed);
    TBoxLocks service(*UserData);
    ASSERT_EQ(service.Take(kestRoof), TLockResult::Taken);

    FetchProcess fetch(Arguments({"--quiet"}));
    EXPECT_EQ(fetch.Wait(), 1);
    const QString output = fetch.Output();
    const QString line = "Roof: " + service.Holder(kestRoof) + " is downloading it into " +
                         UserData->DatabasePath + "; skipped.";
    EXPECT_EQ(output.count(line), 1) << output.toStdString();
    EXPECT_FALSE(output.contains("Roof,")) << "no summary for a box left out";
    EXPECT_TRUE(Stored(kestRoof).empty());
    EXPECT_TRUE(Holds(kestShed, ModelSamples(*Boxes[1], {128, 4, 8, 12}), true));
    // The server ends the run's session, and frees its locks, a moment after the run has gone.
    EXPECT_TRUE(WaitFor([&] { return service.Take(kestShed) == TLockResult::Taken; }, 20s))
        << "the run's locks went with it";

    service.ReleaseAll();
    FetchProcess again(Arguments({"--quiet"}));
    EXPECT_EQ(again.Wait(), 0) << again.Output().toStdString();
    EXPECT_TRUE(Holds(kestRoof, ModelSamples(*Boxes[0], {128, 4, 8, 12}), true));
}

TEST_F(FetchTest, ADesktopSessionWritesBesideIt) {
    KestSpec roof;
    roof.Port = StartBox().port();
    const int32_t kestRoof = AddKest(roof);
    KestSpec desk;  // the desktop's own box, which the fetch leaves alone
    desk.Name = "Desk";
    desk.Online = false;
    const int32_t kestDesk = AddKest(desk);

    FetchProcess fetch(Arguments());
    ASSERT_TRUE(WaitFor([&] { return Count("SELECT 1 FROM samples") > 0; }, 20s));
    int written = 0;
    for (int i = 0; i < 1000; ++i) {
        written += UserData->SaveYield(kestDesk, Module_Type_Total, Res_Ten_Minutes,
                                       At(2024, 1, 1).addSecs(600 * i), i) == TSaveResult::Written;
    }
    EXPECT_EQ(fetch.Wait(), 0) << fetch.Output().toStdString();
    EXPECT_EQ(written, 1000);
    EXPECT_EQ(Stored(kestDesk).size(), 1000u);
    EXPECT_TRUE(Holds(kestRoof, ModelSamples(*Boxes[0], {128, 4, 8, 12}), true));
}

TEST_F(FetchTest, SamplesTheDatabaseRefusesFailTheBox) {
    KestSpec spec;
    spec.Port = StartBox().port();
    AddKest(spec);
    Folder->Sql(TestingPostgres()
                    ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                      "RAISE EXCEPTION 'could not extend file: No space left on device'; END $$;"
                      "CREATE TRIGGER disk_full BEFORE INSERT ON samples FOR EACH ROW WHEN "
                      "(NEW.sample_resolution = 125) EXECUTE FUNCTION refuse();"
                    : "CREATE TRIGGER full BEFORE INSERT ON samples WHEN NEW.sample_resolution = "
                      "125 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");

    QByteArray output;
    EXPECT_EQ(
        RunProgram(QUARNEL_FETCH_PROGRAM,
                   Arguments({"--quiet", "--resolution", "day", "--resolution", "year"}), &output),
        1);
    EXPECT_TRUE(output.contains("Roof, days: complete, 1464 samples received, 1464 rows"))
        << output.toStdString();
    EXPECT_TRUE(output.contains("Roof, years: 12 samples could not be stored in "))
        << output.toStdString();
    EXPECT_TRUE(
        output.contains("Roof, years: failed, 12 samples received, 0 rows added or "
                        "changed, 12 not stored"))
        << output.toStdString();
}

TEST_F(FetchTest, BadArgumentsGiveTwo) {
    QByteArray output;
    EXPECT_EQ(RunProgram(QUARNEL_FETCH_PROGRAM, Arguments({"--resolution", "week"}), &output), 2);
    EXPECT_TRUE(output.contains("Unknown resolution 'week'")) << output.toStdString();
    EXPECT_EQ(RunProgram(QUARNEL_FETCH_PROGRAM, Arguments({"--box", "Nowhere"}), &output), 2);
    EXPECT_TRUE(output.contains("No box is named 'Nowhere'")) << output.toStdString();
}

// A store that cannot be reached ends the run before any box is asked, naming the store; a
// password in the URI is never printed.
TEST_F(FetchTest, AStoreThatCannotBeOpenedGivesTwo) {
    const QByteArray chosen = qgetenv("QUARNEL_DATABASE");
    auto run = [](const QString& url, const QString& folder) {
        if (url.isEmpty()) {
            qunsetenv("QUARNEL_DATABASE");
        } else {
            qputenv("QUARNEL_DATABASE", url.toUtf8());
        }
        QByteArray output;
        EXPECT_EQ(RunProgram(QUARNEL_FETCH_PROGRAM, {"--data-dir", folder}, &output), 2)
            << output.toStdString();
        EXPECT_FALSE(output.contains("s3cret")) << output.toStdString();
        return QString::fromLocal8Bit(output);
    };
    QTemporaryDir empty;
    EXPECT_TRUE(run("", empty.path()).contains("KestUser.sqlite not found"));

    // Port 1 of the loopback: nothing listens, the connection is refused at once.
    QString output = run("postgresql://quarnel:s3cret@127.0.0.1:1/quarnel", empty.path());
    EXPECT_TRUE(output.contains("postgresql://quarnel:***@127.0.0.1:1/quarnel cannot be opened"))
        << output.toStdString();
    output = run("mysql://quarnel:s3cret@127.0.0.1/quarnel", empty.path());
    EXPECT_TRUE(output.contains("mysql://quarnel:***@127.0.0.1/quarnel\" is no PostgreSQL"))
        << output.toStdString();
    if (TestingPostgres()) {
        // The server's own password, so that it is the database that is missing.
        const QString password = qEnvironmentVariable("PGPASSWORD");
        const QString url =
            QStringLiteral("postgresql://%1:%2@%3:%4/no_such_database")
                .arg(qEnvironmentVariable("PGUSER"), password, qEnvironmentVariable("PGHOST"),
                     qEnvironmentVariable("PGPORT"));
        output = run(url, empty.path());
        EXPECT_TRUE(output.contains(ShownUrl(url) + " cannot be opened")) << output.toStdString();
        EXPECT_TRUE(output.contains("\"no_such_database\" does not exist")) << output.toStdString();
        EXPECT_TRUE(password.isEmpty() || !output.contains(password)) << output.toStdString();
    }
    if (chosen.isEmpty()) {
        qunsetenv("QUARNEL_DATABASE");
    } else {
        qputenv("QUARNEL_DATABASE", chosen);
    }
}

// Box names are the user's texts from the database; printed raw, an escape sequence in one
// would clear or rewrite the technician's terminal.
TEST_F(FetchTest, AControlCharacterInABoxNameDoesNotReachTheTerminal) {
    KestSpec spec;
    spec.Name = QStringLiteral("Roof\x1b[2J\a");
    spec.Present = {Module_Type_A};
    AddKest(spec);
    QByteArray output;
    EXPECT_EQ(RunProgram(QUARNEL_FETCH_PROGRAM, Arguments({"--coverage"}), &output), 0);
    EXPECT_TRUE(output.contains("Roof?[2J?")) << output.toStdString();
    EXPECT_FALSE(output.contains('\x1b') || output.contains('\a'));
}

}  // namespace
}  // namespace datatest
