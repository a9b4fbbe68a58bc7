#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTemporaryDir>

#include "DataHarness.h"

namespace datatest {
namespace {

// Runs the install step for a PostgreSQL database; returns its exit code, its output in output.
int InstallPostgres(const QString& url, const QString& folder, QByteArray* output) {
    return RunProgram(QStringLiteral(QUARNEL_SOURCE_DIR "/data/install.sh"),
                      {"--postgresql", url, folder}, output);
}

// A loopback port that nothing listens on: one just given up by a socket bound to it.
uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_TRUE(bound);
    return bound ? ntohs(address.sin_port) : 1;
}

// A trigger that refuses a change of a table with its own words, in the engine's dialect.
QString RefuseTrigger(const QString& name, const QString& when, const QString& table,
                      const QString& words) {
    if (!TestingPostgres()) {
        return QString("CREATE TRIGGER %1 %2 ON %3 BEGIN SELECT RAISE(ABORT, '%4'); END; ")
            .arg(name, when, table, words);
    }
    return QString(
               "CREATE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS "
               "$$BEGIN RAISE EXCEPTION '%4'; END$$; "
               "CREATE TRIGGER %1 %2 ON %3 FOR EACH ROW EXECUTE FUNCTION %1(); ")
        .arg(name, when, table, words);
}

// A table writes that gets a row for every update of the table.
QString CountUpdates(const QString& table) {
    if (!TestingPostgres()) {
        return QString(
                   "CREATE TABLE writes (n); CREATE TRIGGER count_updates AFTER UPDATE ON %1 "
                   "BEGIN INSERT INTO writes VALUES (1); END; ")
            .arg(table);
    }
    return QString(
               "CREATE TABLE writes (n integer); CREATE FUNCTION count_updates() RETURNS trigger "
               "LANGUAGE plpgsql AS $$BEGIN INSERT INTO writes VALUES (1); RETURN NULL; END$$; "
               "CREATE TRIGGER count_updates AFTER UPDATE ON %1 FOR EACH ROW "
               "EXECUTE FUNCTION count_updates(); ")
        .arg(table);
}

QString NewerText(const QString& path) {
    return "The structure of the users database in\n\r" + path +
           "\n\ris newer than this program expects. You MUST upgrade\n\r"
           "to a newer release if you want to use this database.";
}

QString OlderText(const QString& path) {
    return "The structure of the users database in\n\r" + path +
           "\n\ris older than this program expects. You should\n\r"
           "use an older version of the program or upgrade the\n\r"
           "structure of this users database.";
}

// A data folder from the install step and the data module on it.
class UserDataTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }

    void Open() {
        UserData.reset();
        UserData = std::make_unique<TUserData>(View);
    }
    void Reopen(const QString& statement) {
        UserData.reset();
        Folder.Sql(statement);
        Open();
    }
    // Runs a statement on the data module's own connection.
    void Exec(const QString& sql) {
        QSqlQuery query(QSqlDatabase::database(UserData->ConnectionName()));
        ASSERT_TRUE(query.exec(sql)) << sql.toStdString();
    }
    // Text results as std::string, so that a failure prints them.
    std::string Read(const QString& sql) const { return Folder.Read(sql).toStdString(); }
    int Rows(const QString& table) const {
        return Folder.Read("SELECT COUNT(*) FROM " + table).toInt();
    }
    // What messages name the store by.
    QString Shown() const { return Folder.Store().Shown; }
    std::string Errors() const { return View.Errors.join("\n--\n").toStdString(); }
    void Save(int32_t kest, uint8_t module, uint8_t resolution, const QDateTime& time,
              int32_t value) {
        UserData->SaveYield(kest, module, resolution, time, value);
    }

    DataFolderFixture Folder;
    TRecordingView View;
    std::unique_ptr<TUserData> UserData;
};

using UserDataInstall = UserDataTest;
using UserDataOpen = UserDataTest;
using UserDataKests = UserDataTest;
using UserDataSaveYield = UserDataTest;
using UserDataLookups = UserDataTest;
using UserDataReconnect = UserDataTest;

TEST_F(UserDataInstall, MakesTheTablesWithTheShippedRows) {
    EXPECT_EQ(Read("SELECT version_major, version_minor FROM version"), "0|0");
    EXPECT_EQ(Read("SELECT Language FROM application"), "0");
    EXPECT_EQ(Read("SELECT pattern_nr FROM patterns ORDER BY pattern_nr"),
              "0\n1\n2\n3\n4\n5\n6\n7");
    EXPECT_EQ(Read("SELECT linetypes_nr FROM linetypes ORDER BY linetypes_nr"),
              "0\n1\n2\n3\n4\n5\n6");
    EXPECT_EQ(Read("SELECT (SELECT COUNT(*) FROM patterns WHERE coalesce(pattern_text, '') = '') + "
                   "(SELECT COUNT(*) FROM linetypes WHERE coalesce(linetypes_text, '') = '')"),
              "0");
    EXPECT_EQ(Rows("kests") + Rows("modules") + Rows("samples") + Rows("history_reach"), 0);
}

TEST_F(UserDataInstall, CreatesAnOwnerOnlyFileWithTheShippedRows) {
    QUARNEL_SQLITE_ONLY();
    EXPECT_EQ(QFile::permissions(Folder.DatabasePath()),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // The language database holds no secrets.
    EXPECT_EQ(QFile::permissions(Folder.Folder() + "language.sqlite"),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser |
                  QFile::ReadGroup | QFile::ReadOther);
    EXPECT_EQ(Read("SELECT version_major, version_minor FROM version"), "0|0");
    EXPECT_EQ(Read("SELECT Language FROM application"), "0");
    EXPECT_EQ(Read("SELECT group_concat(pattern_nr) FROM patterns ORDER BY pattern_nr"),
              "0,1,2,3,4,5,6,7");
    EXPECT_EQ(Read("SELECT group_concat(linetypes_nr) FROM linetypes ORDER BY linetypes_nr"),
              "0,1,2,3,4,5,6");
    EXPECT_EQ(Read("SELECT (SELECT COUNT(*) FROM patterns WHERE ifnull(pattern_text, '') = '') + "
                   "(SELECT COUNT(*) FROM linetypes WHERE ifnull(linetypes_text, '') = '')"),
              "0");
    EXPECT_EQ(Read("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Rows("kests") + Rows("modules") + Rows("samples"), 0);

    QTemporaryDir other;
    const QString folder = other.path() + "/new folder/";
    EXPECT_EQ(DataFolderFixture::Install(folder), 0);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"KestUser.sqlite", "language.sqlite"}));
}

TEST_F(UserDataInstall, NeverOverwritesAnExistingFile) {
    QUARNEL_SQLITE_ONLY();
    UserData->KestsTableAfterInsert();
    UserData.reset();
    EXPECT_EQ(DataFolderFixture::Install(Folder.Folder()), 0);
    EXPECT_EQ(Rows("kests"), 1);
    EXPECT_EQ(Rows("modules"), 4);

    QTemporaryDir other;
    const QString path = other.path() + "/KestUser.sqlite";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a database");
    file.close();
    EXPECT_EQ(DataFolderFixture::Install(other.path() + "/"), 0);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "not a database");
    EXPECT_EQ(QDir(other.path()).entryList(QDir::Files),
              (QStringList{"KestUser.sqlite", "language.sqlite"}));
}

TEST_F(UserDataInstall, LeavesAnExistingDatabaseAndRefusesAForeignOne) {
    QUARNEL_POSTGRES_ONLY();
    const QString url = Folder.Store().Url;
    UserData->KestsTableAfterInsert();
    UserData.reset();
    QTemporaryDir other;
    QByteArray output;
    EXPECT_EQ(InstallPostgres(url, other.path() + "/", &output), 0) << output.toStdString();
    EXPECT_EQ(Rows("kests"), 1);
    EXPECT_EQ(Rows("modules"), 4);
    EXPECT_EQ(Rows("version"), 1);
    EXPECT_TRUE(QFile::exists(other.path() + "/database.conf"));

    // A database that holds tables of the same names but no version row: the install step
    // fails and keeps nothing of what it made before it failed.
    for (const QString& present : {QStringLiteral("CREATE TABLE kests (foreign_field text); "
                                                  "INSERT INTO kests VALUES ('theirs')"),
                                   QStringLiteral("CREATE TABLE samples (sample_id bigint)")}) {
        TestDatabase database;
        Psql(database.Url(), present);
        const QString before =
            Psql(database.Url(),
                 "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name, "
                 "column_name) FROM information_schema.columns WHERE table_schema = "
                 "current_schema()");
        QTemporaryDir folder;
        EXPECT_NE(InstallPostgres(database.Url(), folder.path() + "/", &output), 0)
            << present.toStdString();
        EXPECT_TRUE(output.contains("nothing of it is kept")) << output.toStdString();
        EXPECT_EQ(Psql(database.Url(),
                       "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY "
                       "table_name, column_name) FROM information_schema.columns WHERE "
                       "table_schema = current_schema()"),
                  before);
        EXPECT_EQ(Psql(database.Url(), "SELECT count(*) FROM pg_proc WHERE proname = 'unixepoch'"),
                  "0\n");
    }
}

TEST_F(UserDataOpen, StructureZeroZeroOpensWithoutMessages) {
    EXPECT_TRUE(UserData->IsOpen());
    EXPECT_TRUE(View.Errors.isEmpty());
    EXPECT_FALSE(View.QuitRequested);
    EXPECT_EQ(UserData->DatabasePath, Shown());
}

TEST_F(UserDataOpen, AnOlderFileGetsTheSamplesIndexAndTheReachTableAndKeepsItsVersion) {
    QUARNEL_SQLITE_ONLY();
    const QString plan =
        "EXPLAIN QUERY PLAN SELECT sample_timestamp FROM samples WHERE sample_module = 1 AND "
        "sample_resolution = 36 AND sample_timestamp >= '2024' ORDER BY sample_timestamp";
    EXPECT_NE(Read(plan).find("samples_by_module_resolution_time"), std::string::npos);
    Reopen("DROP INDEX samples_by_module_resolution_time; DROP TABLE history_reach");
    EXPECT_TRUE(UserData->IsOpen());
    EXPECT_NE(Read(plan).find("samples_by_module_resolution_time"), std::string::npos);
    EXPECT_EQ(Rows("history_reach"), 0);
    EXPECT_NE(Read(".schema history_reach").find("reach_open"), std::string::npos);
    Open();
    EXPECT_TRUE(View.Errors.isEmpty()) << Errors();
    EXPECT_EQ(Read("SELECT version_major, version_minor FROM version"), "0|0");
}
TEST_F(UserDataOpen, TheOldDiagonalLabelsAreSwappedAndAUsersOwnLabelsKept) {
    QUARNEL_SQLITE_ONLY();
    const QString labels =
        "SELECT group_concat(pattern_text, '|') FROM "
        "(SELECT * FROM patterns WHERE pattern_nr IN (4, 5) ORDER BY pattern_nr)";
    auto setLabels = [](const QString& four, const QString& five) {
        return QString(
                   "UPDATE patterns SET pattern_text = '%1' WHERE pattern_nr = 4; "
                   "UPDATE patterns SET pattern_text = '%2' WHERE pattern_nr = 5; ")
            .arg(four, five);
    };
    // A file from the earlier install step holds the mirrored pair; the pickers list the mended
    // one, and opening the mended file again writes nothing.
    Reopen(
        "CREATE TABLE writes (n); CREATE TRIGGER count_updates AFTER UPDATE ON patterns "
        "BEGIN INSERT INTO writes VALUES (1); END; " +
        setLabels("Diagonal /", "Diagonal \\") + "DELETE FROM writes");
    EXPECT_TRUE(UserData->IsOpen()) << Errors();
    EXPECT_EQ(Read(labels), "Diagonal \\|Diagonal /");
    EXPECT_EQ(UserData->PatternsTable->index(4, 1).data().toString(), "Diagonal \\");
    EXPECT_EQ(Rows("writes"), 2);
    Open();
    EXPECT_EQ(Rows("writes"), 2);

    // Labels a user changed, even by one blank or in one of the two, are left as they are.
    for (const auto& [four, five] :
         std::vector<std::pair<QString, QString>>{{"Diagonal /", "Hatch"},
                                                  {"Diagonal / ", "Diagonal \\"},
                                                  {"diagonal /", "Diagonal \\"}}) {
        Reopen(setLabels(four, five));
        EXPECT_EQ(Read(labels), (four + '|' + five).toStdString());
    }
}

TEST_F(UserDataOpen, NewerStructureIsRefusedAndTheDatabaseClosed) {
    Reopen("UPDATE version SET version_minor = 1");
    EXPECT_EQ(Errors(), NewerText(Shown()).toStdString());
    EXPECT_FALSE(UserData->IsOpen());
    EXPECT_FALSE(View.QuitRequested);
    EXPECT_FALSE(QSqlDatabase::contains(UserData->ConnectionName()));

    View.Errors.clear();
    Reopen("UPDATE version SET version_major = 1, version_minor = -3");
    EXPECT_EQ(Errors(), NewerText(Shown()).toStdString());
}

TEST_F(UserDataOpen, OlderStructureIsRefusedAndTheDatabaseClosed) {
    for (const char* version :
         {"version_major = -1, version_minor = 0", "version_major = -1, version_minor = 7",
          "version_major = 0, version_minor = -1"}) {
        View.Errors.clear();
        Reopen(QStringLiteral("UPDATE version SET ") + version);
        EXPECT_EQ(Errors(), OlderText(Shown()).toStdString()) << version;
        EXPECT_FALSE(UserData->IsOpen());
        EXPECT_FALSE(View.QuitRequested);
    }
}

TEST_F(UserDataOpen, AVersionThatIsNoWholeNumberIsRefused) {
    // Texts, fractions, empty fields and blobs must not read as 0.0, nor a number too large
    // for 32 bits as one that fits.
    const QString missing = "The users database in " + Shown() + " has no structure version.";
    // PostgreSQL's integer fields take none but whole numbers that fit, and an empty one.
    const std::vector<const char*> versions =
        TestingPostgres()
            ? std::vector<const char*>{"version_major = NULL", "version_minor = NULL"}
            : std::vector<const char*>{"version_major = 'abc'", "version_minor = '1x'",
                                       "version_major = NULL",  "version_minor = 0.5",
                                       "version_major = x'00'", "version_major = ''"};
    for (const char* version : versions) {
        View.Errors.clear();
        Reopen(QStringLiteral("UPDATE version SET ") + version);
        EXPECT_EQ(Errors(), missing.toStdString()) << version;
        EXPECT_FALSE(UserData->IsOpen()) << version;
        Folder.Sql("UPDATE version SET version_major = 0, version_minor = 0");
    }
    View.Errors.clear();
    Reopen("DELETE FROM version");
    EXPECT_EQ(Errors(), missing.toStdString());
    Folder.Sql("INSERT INTO version (version_major, version_minor) VALUES (0, 0)");
    if (TestingPostgres()) {
        return;
    }
    View.Errors.clear();
    Reopen("UPDATE version SET version_major = 4294967296");
    EXPECT_EQ(Errors(), NewerText(Shown()).toStdString());
    View.Errors.clear();
    Reopen("UPDATE version SET version_major = ' 0', version_minor = '0'");
    EXPECT_TRUE(UserData->IsOpen()) << Errors();
}

TEST_F(UserDataOpen, ClosedDatabaseAnswersNeutrally) {
    Reopen("UPDATE version SET version_minor = 1");
    TKestRow kest;
    TModuleRow module;
    DebugCapture debug;
    EXPECT_EQ(UserData->KestsTableAfterInsert(), -1);
    EXPECT_FALSE(UserData->FindKest(1, &kest));
    EXPECT_FALSE(UserData->FindKestModule(1, Module_Type_A, &module));
    EXPECT_EQ(UserData->GetLanguage(), 0);
    UserData->SetLanguage(2);
    UserData->PostPendingEdits();
    Save(1, Module_Type_A, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 5);
    EXPECT_FALSE(UserData->DeleteKest(1));
    EXPECT_EQ(Read("SELECT Language FROM application"), "0");
    EXPECT_EQ(Rows("kests") + Rows("samples"), 0);
}

TEST_F(UserDataOpen, DamagedFileShowsTheEngineMessage) {
    QUARNEL_SQLITE_ONLY();
    UserData.reset();
    QFile file(Folder.DatabasePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(8192, 'x'));
    file.close();
    Open();
    ASSERT_EQ(View.Errors.size(), 1);
    EXPECT_FALSE(View.Errors.first().isEmpty());
    EXPECT_FALSE(UserData->IsOpen());
    EXPECT_FALSE(View.QuitRequested);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(8192, 'x'));
}

TEST_F(UserDataOpen, MissingTableShowsTheEngineMessage) {
    Reopen("DROP TABLE application");
    ASSERT_EQ(View.Errors.size(), 1);
    EXPECT_TRUE(View.Errors.first().contains("application")) << View.Errors.first().toStdString();
    EXPECT_FALSE(UserData->IsOpen());
    EXPECT_FALSE(View.QuitRequested);
}

TEST_F(UserDataOpen, MissingFileAsksToReinstallAndCreatesNothing) {
    QUARNEL_SQLITE_ONLY();
    UserData.reset();
    ASSERT_TRUE(QFile::remove(Folder.DatabasePath()));
    Open();
    EXPECT_EQ(Errors(), "ERROR: Critical file " + Folder.Folder().toStdString() +
                            "KestUser.sqlite not found. Please reinstall the application.");
    EXPECT_TRUE(View.QuitRequested);
    EXPECT_FALSE(UserData->IsOpen());
    UserData->OpenDatabase();
    UserData.reset();
    EXPECT_EQ(QDir(Folder.Folder()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"language.sqlite"});
}

// A server that does not answer is told with the URI it was asked by, never with the password
// the URI gives; the program stays, without a database, and nothing crashes.
TEST_F(UserDataOpen, AServerThatCannotBeReachedIsNamedWithoutThePassword) {
    UserData.reset();
    const QString port = QString::number(ClosedPort());
    const QByteArray previous = qgetenv("QUARNEL_DATABASE");
    for (const QString& url : {"postgresql://quarnel:s3cr%3At@127.0.0.1:" + port + "/quarnel",
                               "postgresql://quarnel@127.0.0.1:" + port +
                                   "/quarnel?password=s3cr:t&connect_timeout=5"}) {
        View.Errors.clear();
        qputenv("QUARNEL_DATABASE", url.toUtf8());
        Open();
        ASSERT_EQ(View.Errors.size(), 1) << Errors();
        const QString error = View.Errors.first();
        EXPECT_TRUE(error.startsWith("The user database " + ShownUrl(url) + " cannot be opened: "))
            << error.toStdString();
        EXPECT_TRUE(error.contains(port)) << error.toStdString();
        EXPECT_FALSE(error.contains("s3cr")) << error.toStdString();
        EXPECT_FALSE(UserData->IsOpen());
        EXPECT_FALSE(View.QuitRequested);
        EXPECT_EQ(UserData->KestsTableAfterInsert(), -1);
        EXPECT_EQ(View.Errors.size(), 1);
    }
    qputenv("QUARNEL_DATABASE", previous);
    if (previous.isEmpty()) {
        qunsetenv("QUARNEL_DATABASE");
    }
}

TEST_F(UserDataKests, NewKestHasDefaultsAndFourModulesOfOneColour) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    ASSERT_GT(kest, 0);
    EXPECT_EQ(View.ViewStateUpdates, 1);
    EXPECT_EQ(UserData->CurrentKest(), kest);
    EXPECT_EQ(Read("SELECT kest_name, kest_ip, kest_port, kest_online, kest_id FROM kests"),
              QString("?|192.168.0.32|7777|1|%1").arg(kest).toStdString());
    EXPECT_EQ(
        Read("SELECT module_kest, module_type, module_pattern, module_linetype, "
             "CASE WHEN module_ispresent IS NULL THEN 'n' END, "
             "CASE WHEN module_ischecked_kwh IS NULL THEN 'n' END, "
             "CASE WHEN module_ischecked_w IS NULL THEN 'n' END FROM modules ORDER BY module_id"),
        QString("%1|128|6|0|n|n|n\n%1|4|2|1|n|n|n\n%1|8|3|3|n|n|n\n%1|12|5|4|n|n|n")
            .arg(kest)
            .toStdString());
    const QStringList colours =
        Folder.Read("SELECT DISTINCT module_color FROM modules").split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(colours.size(), 1);
    EXPECT_GE(colours.first().toInt(), 0);
    EXPECT_LT(colours.first().toInt(), int(ModuleColours.size()));

    const int32_t second = UserData->KestsTableAfterInsert();
    EXPECT_GT(second, kest);
    EXPECT_EQ(Rows("kests"), 2);
    EXPECT_EQ(Rows("modules"), 8);
    EXPECT_EQ(UserData->KestsTable->rowCount(), 2);
    EXPECT_EQ(UserData->ModulesTable->rowCount(), 4);
    EXPECT_TRUE(UserData->InvertersBQuery.Found());
    EXPECT_EQ(UserData->InvertersBQuery.Row().Kest, second);
}

TEST_F(UserDataKests, DeletingAKestDeletesItsModulesAndSamplesOnly) {
    const int32_t gone = UserData->KestsTableAfterInsert();
    const int32_t kept = UserData->KestsTableAfterInsert();
    for (int32_t kest : {gone, kept}) {
        for (uint8_t type : {128, 4, 8, 12}) {
            Save(kest, type, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 100 + type);
        }
    }
    ASSERT_EQ(Rows("samples"), 8);
    const int updates = View.ViewStateUpdates;

    EXPECT_TRUE(UserData->DeleteKest(gone));
    EXPECT_EQ(View.ViewStateUpdates, updates + 1);
    EXPECT_EQ(Read("SELECT kest_id FROM kests"), std::to_string(kept));
    EXPECT_EQ(Read("SELECT COUNT(*) FROM modules WHERE module_kest = " + QString::number(kept)),
              "4");
    EXPECT_EQ(Rows("modules"), 4);
    EXPECT_EQ(Read("SELECT COUNT(*) FROM samples JOIN modules ON module_id = sample_module "
                   "WHERE module_kest = " +
                   QString::number(kept)),
              "4");
    EXPECT_EQ(Rows("samples"), 4);
    EXPECT_EQ(UserData->KestsTable->rowCount(), 1);

    EXPECT_FALSE(UserData->DeleteKest(gone));
    EXPECT_EQ(Rows("kests"), 1);
}

TEST_F(UserDataKests, ANewKestNeverGetsAnIdBeyondThirtyTwoBits) {
    // PostgreSQL's ids are 32-bit fields.
    QUARNEL_SQLITE_ONLY();
    // Ids run past 32 bits in a file another tool has written to: the new id would read back
    // as box 1's, and deleting the new box would delete box 1.
    const int32_t first = UserData->KestsTableAfterInsert();
    ASSERT_EQ(first, 1);
    const char* statements[] = {
        "INSERT INTO kests (kest_id, kest_name) VALUES (72058693549555712, 'far')",
        "DELETE FROM kests WHERE kest_id <> 1; "
        "INSERT INTO modules (module_id, module_kest) VALUES (4294967296, 1)",
    };
    for (const char* statement : statements) {
        View.Errors.clear();
        Reopen(statement);
        const int kests = Rows("kests");
        const int modules = Rows("modules");
        EXPECT_EQ(UserData->KestsTableAfterInsert(), -1) << statement;
        EXPECT_EQ(Errors(), ("The users database in " + Shown() +
                             " has no box or module number left for a new box.")
                                .toStdString());
        EXPECT_EQ(Rows("kests"), kests) << statement;
        EXPECT_EQ(Rows("modules"), modules) << statement;
        EXPECT_EQ(Read("SELECT COUNT(*) FROM kests WHERE kest_id = 1"), "1");
    }
}

// PostgreSQL's ids end at 32 bits: a box or module number that runs out is told with the
// server's words, and nothing of the half-made box stays.
TEST_F(UserDataKests, ABoxWithoutAnIdLeftIsNotMadeAtAllOnPostgres) {
    QUARNEL_POSTGRES_ONLY();
    const int32_t first = UserData->KestsTableAfterInsert();
    ASSERT_GT(first, 0);
    auto expectRefused = [&](const std::string& kests, int modules) {
        View.Errors.clear();
        EXPECT_EQ(UserData->KestsTableAfterInsert(), -1);
        ASSERT_EQ(View.Errors.size(), 1) << Errors();
        EXPECT_TRUE(View.Errors.first().contains("maximum value")) << Errors();
        EXPECT_EQ(Read("SELECT kest_id FROM kests ORDER BY kest_id"), kests);
        EXPECT_EQ(Rows("modules"), modules);
        TKestRow box;
        EXPECT_TRUE(UserData->FindKest(first, &box));
    };
    // The third module finds no id left.
    Folder.Sql("ALTER TABLE modules ALTER COLUMN module_id RESTART WITH 2147483646");
    expectRefused(std::to_string(first), 4);

    // The largest id is a box's like any other; the next box finds none.
    Folder.Sql(
        "ALTER TABLE modules ALTER COLUMN module_id RESTART WITH 1000; "
        "ALTER TABLE kests ALTER COLUMN kest_id RESTART WITH 2147483647");
    EXPECT_EQ(UserData->KestsTableAfterInsert(), 2147483647);
    expectRefused(std::to_string(first) + "\n2147483647", 8);
    EXPECT_EQ(UserData->KestsTable->rowCount(), 2);
}

TEST_F(UserDataKests, InsertAndDeleteKeepEditsOfTheKestList) {
    const int32_t first = UserData->KestsTableAfterInsert();
    const int32_t second = UserData->KestsTableAfterInsert();
    QSqlTableModel& list = *UserData->KestsTable;
    const int name = list.fieldIndex("kest_name");
    ASSERT_TRUE(list.setData(list.index(0, name), "Roof"));
    UserData->KestsTableAfterInsert();
    EXPECT_EQ(Read("SELECT kest_name FROM kests WHERE kest_id = " + QString::number(first)),
              "Roof");

    ASSERT_TRUE(list.setData(list.index(0, name), "Barn"));
    EXPECT_TRUE(UserData->DeleteKest(second));
    EXPECT_EQ(Read("SELECT kest_name FROM kests WHERE kest_id = " + QString::number(first)),
              "Barn");
}

TEST_F(UserDataSaveYield, NoValueStoresNothingAndLooksNothingUp) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    DebugCapture debug;
    Save(kest, Module_Type_A, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 0xFFFF);
    Save(kest, Module_Type_A, Res_Times_Four | Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 0xFFFF);
    Save(kest + 50, Module_Type_A, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 0xFFFF);
    EXPECT_EQ(Rows("samples"), 0);
    EXPECT_TRUE(debug.Lines().isEmpty()) << debug.Lines().join(", ").toStdString();
}

TEST_F(UserDataSaveYield, StoresCodeTimesFourAndTimestampText) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    Save(kest, Module_Type_B, Res_Times_Four | Res_Ten_Minutes, At(2024, 3, 31, 2, 30), 1000);
    Save(kest, Module_Type_B, Res_Ten_Minutes, At(2024, 3, 31, 2, 40), 1000);
    Save(kest, Module_Type_Total, Res_Times_Four | Res_Year, At(2023, 1, 1), 0xFFFE);
    Save(kest, Module_Type_C, Res_Day, At(2024, 12, 31), 0);
    const QString b = QString::number(UserData->InvertersBQuery.Row().Id);
    const QString total = QString::number(UserData->MonitorsQuery.Row().Id);
    const QString c = QString::number(UserData->InvertersCQuery.Row().Id);
    const QString expected = b + "|2024-03-31 02:30:00|36|4000\n" + b +
                             "|2024-03-31 02:40:00|36|1000\n" + total +
                             "|2023-01-01 00:00:00|125|262136\n" + c + "|2024-12-31 00:00:00|71|0";
    // Read by another process: every sample is committed as soon as it is stored.
    EXPECT_EQ(Read("SELECT sample_module, sample_timestamp, sample_resolution, sample_yield "
                   "FROM samples ORDER BY sample_id"),
              expected.toStdString());
    if (!TestingPostgres()) {
        EXPECT_EQ(Read("SELECT DISTINCT typeof(sample_timestamp) FROM samples"), "text");
    }
}

TEST_F(UserDataSaveYield, AnyValueTimesFourIsStoredWhole) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    Save(kest, Module_Type_A, Res_Times_Four | Res_Ten_Minutes, At(2024, 3, 31, 2, 30), 0x7FFFFFFF);
    Save(kest, Module_Type_A, Res_Times_Four | Res_Ten_Minutes, At(2024, 3, 31, 2, 40),
         -0x7FFFFFFF - 1);
    EXPECT_EQ(Read("SELECT sample_yield FROM samples ORDER BY sample_id"),
              "8589934588\n-8589934592");
}

TEST_F(UserDataSaveYield, ThroughTheChannelUsesItsKestAndSampleFields) {
    UserData->KestsTableAfterInsert();
    const int32_t kest = UserData->KestsTableAfterInsert();
    auto channel = StoppedChannel(kest);
    channel->SampleModule = Module_Type_A;
    channel->SampleResolution = Res_Times_Four | Res_Day;
    channel->SampleTime = At(2024, 6, 19);
    channel->SampleValue = 321;
    UserData->SaveYield(channel.get());
    EXPECT_EQ(Read("SELECT module_kest, module_type, sample_timestamp, sample_resolution, "
                   "sample_yield FROM samples JOIN modules ON module_id = sample_module"),
              QString("%1|4|2024-06-19 00:00:00|71|1284").arg(kest).toStdString());
}

// What a download's samples teach beyond their values: closed slots without value join one
// range, a slot stored while open is kept until it is read closed, and an open slot without
// value, which may still get one, is not kept at all.
TEST_F(UserDataSaveYield, TheBoxsAnswersAreKeptAsRangesWithoutValueAndOpenSlots) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    auto channel = StoppedChannel(kest);
    channel->SampleModule = Module_Type_B;
    channel->SampleResolution = Res_Month;
    auto save = [&](const QDateTime& time, int32_t value, bool open) {
        channel->SampleTime = time;
        channel->SampleValue = value;
        channel->SampleOpen = open;
        UserData->SaveYield(channel.get());
    };
    const QString reach =
        "SELECT reach_first, reach_last, reach_open FROM history_reach ORDER BY reach_first";
    save(At(2024, 6, 1), 500, true);
    save(At(2024, 5, 1), No_Value, true);
    EXPECT_EQ(Read(reach), "2024-06-01 00:00:00|2024-06-01 00:00:00|1");
    for (int month = 3; month >= 1; --month) {
        save(At(2024, month, 1), No_Value, false);
    }
    save(At(2023, 12, 1), No_Value, false);
    save(At(2024, 2, 1), No_Value, false);  // asked again: already known
    save(At(2024, 4, 1), No_Value, false);  // next to the range, above it
    save(At(2024, 6, 1), 800, false);
    EXPECT_EQ(Read(reach), "2023-12-01 00:00:00|2024-04-01 00:00:00|0");

    // A refused sample teaches nothing: it is still missing, and asked again.
    Folder.Sql(RefuseTrigger("refuse", "BEFORE INSERT", "samples", "full"));
    save(At(2024, 7, 1), 900, true);
    EXPECT_EQ(Read(reach + " DESC LIMIT 1"), "2023-12-01 00:00:00|2024-04-01 00:00:00|0");
}

TEST_F(UserDataSaveYield, SecondDownloadUpdatesTheOneRow) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    const QDateTime time = At(2024, 6, 20, 12, 10);
    Save(kest, Module_Type_A, Res_Ten_Minutes, time, 10);
    const std::string id = Read("SELECT sample_id FROM samples");
    Save(kest, Module_Type_A, Res_Ten_Minutes, time, 12);
    Save(kest, Module_Type_A, Res_Times_Four | Res_Ten_Minutes, time, 12);
    EXPECT_EQ(Read("SELECT sample_id, sample_yield FROM samples"), id + "|48");

    Save(kest, Module_Type_A, Res_Day, time, 7);
    Save(kest, Module_Type_B, Res_Ten_Minutes, time, 7);
    Save(kest, Module_Type_A, Res_Ten_Minutes, time.addSecs(600), 7);
    EXPECT_EQ(Rows("samples"), 4);
    EXPECT_EQ(
        Read("SELECT sample_yield FROM samples WHERE sample_id = " + QString::fromStdString(id)),
        "48");
}

TEST_F(UserDataSaveYield, UnchangedValueIsNotWrittenAgain) {
    Reopen(CountUpdates("samples"));
    const int32_t kest = UserData->KestsTableAfterInsert();
    const QDateTime time = At(2024, 6, 20, 12, 10);
    Save(kest, Module_Type_C, Res_Times_Four | Res_Ten_Minutes, time, 25);
    // On SQLite not even the key sequence moves: a repeated download leaves the file as it was.
    // PostgreSQL draws a key for every insert it tries, outside the table.
    const QString sequence = "SELECT seq FROM sqlite_sequence WHERE name = 'samples'";
    const std::string drawn = TestingPostgres() ? std::string() : Read(sequence);
    for (int again = 0; again < 3; ++again) {
        Save(kest, Module_Type_C, Res_Times_Four | Res_Ten_Minutes, time, 25);
    }
    if (!TestingPostgres()) {
        EXPECT_EQ(Read(sequence), drawn);
    }
    EXPECT_EQ(Rows("writes"), 0);
    EXPECT_EQ(Read("SELECT sample_yield FROM samples"), "100");

    Save(kest, Module_Type_C, Res_Ten_Minutes, time, 100);
    EXPECT_EQ(Rows("writes"), 0);
    Save(kest, Module_Type_C, Res_Ten_Minutes, time, 101);
    EXPECT_EQ(Rows("writes"), 1);
    EXPECT_EQ(Rows("samples"), 1);
}

TEST_F(UserDataSaveYield, MissingOrDoubledModuleIsUnknown) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    const QString id = QString::number(kest);
    Exec("DELETE FROM modules WHERE module_type = 12 AND module_kest = " + id);
    Exec("INSERT INTO modules (module_kest, module_type) VALUES (" + id + ", 8)");
    DebugCapture debug;
    Save(kest, Module_Type_C, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 5);
    Save(kest, Module_Type_B, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 5);
    Save(kest + 1, Module_Type_A, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 5);
    Save(kest, 16, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 5);
    EXPECT_EQ(debug.Lines(), QStringList(4, QStringLiteral("Module unknown")));
    EXPECT_EQ(Rows("samples"), 0);

    Save(kest, Module_Type_A, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 5);
    EXPECT_EQ(Rows("samples"), 1);
    EXPECT_EQ(debug.Lines().size(), 4);
}

TEST_F(UserDataLookups, DemandExactlyOneRow) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    TKestRow box;
    ASSERT_TRUE(UserData->FindKest(kest, &box));
    EXPECT_EQ(box.Id, kest);
    EXPECT_EQ(box.Ip, "192.168.0.32");
    EXPECT_EQ(box.Port, 7777);
    EXPECT_TRUE(box.Online);
    EXPECT_FALSE(UserData->FindKest(kest + 1, &box));

    TModuleRow byType;
    ASSERT_TRUE(UserData->FindKestModule(kest, Module_Type_B, &byType));
    EXPECT_EQ(byType.Kest, kest);
    EXPECT_EQ(byType.Type, Module_Type_B);
    EXPECT_EQ(byType.Pattern, 3);
    TModuleRow byId;
    ASSERT_TRUE(UserData->FindModule(byType.Id, &byId));
    EXPECT_EQ(byId.Type, Module_Type_B);
    EXPECT_EQ(byId.Kest, kest);
    EXPECT_FALSE(UserData->FindModule(byType.Id + 100, &byId));
    EXPECT_FALSE(UserData->FindKestModule(kest, 16, &byType));

    Exec(QString("INSERT INTO modules (module_kest, module_type) VALUES (%1, 8)").arg(kest));
    EXPECT_FALSE(UserData->FindKestModule(kest, Module_Type_B, &byType));
    EXPECT_TRUE(UserData->FindKestModule(kest, Module_Type_A, &byType));
}

TEST_F(UserDataLookups, LanguageRoundTripUsesTheFirstApplicationRow) {
    EXPECT_EQ(UserData->GetLanguage(), 0);
    Exec("INSERT INTO application (Language) VALUES (9)");
    UserData->SetLanguage(3);
    EXPECT_EQ(UserData->GetLanguage(), 3);
    Open();
    EXPECT_EQ(UserData->GetLanguage(), 3);
    EXPECT_EQ(Read("SELECT Language FROM application ORDER BY ApplicationId"), "3\n9");
}

TEST_F(UserDataLookups, PostPendingEditsMakesEditsVisibleToLookups) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    TModuleQuery& b = UserData->InvertersBQuery;
    ASSERT_TRUE(b.Found());
    EXPECT_FALSE(b.SetValue("module_type", 4));
    EXPECT_FALSE(b.Editing());
    const int colour = (b.Row().Color + 1) % int(ModuleColours.size());
    ASSERT_TRUE(b.SetValue("module_color", colour));
    ASSERT_TRUE(b.SetValue("module_ispresent", true));
    EXPECT_TRUE(b.Editing());
    QSqlTableModel& list = *UserData->KestsTable;
    ASSERT_TRUE(list.setData(list.index(0, list.fieldIndex("kest_name")), "Garage"));

    TModuleRow row;
    TKestRow box;
    ASSERT_TRUE(UserData->FindKestModule(kest, Module_Type_B, &row));
    EXPECT_NE(row.Color, colour);
    EXPECT_FALSE(row.IsPresent);

    UserData->PostPendingEdits();
    EXPECT_FALSE(b.Editing());
    ASSERT_TRUE(UserData->FindKestModule(kest, Module_Type_B, &row));
    EXPECT_EQ(row.Color, colour);
    EXPECT_TRUE(row.IsPresent);
    ASSERT_TRUE(UserData->FindKest(kest, &box));
    EXPECT_EQ(box.Name, "Garage");
    EXPECT_EQ(Read("SELECT COUNT(DISTINCT module_color) FROM modules"), "2");
}

TEST_F(UserDataLookups, ModuleQueryPostsOnlyItsEditedFields) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    TModuleQuery& total = UserData->MonitorsQuery;
    ASSERT_TRUE(total.Found());
    const int32_t id = total.Row().Id;
    ASSERT_TRUE(total.SetValue("module_pattern", 4));
    ASSERT_TRUE(UserData->SetModuleChecked(id, true, true));
    ASSERT_TRUE(UserData->SetModuleChecked(id, false, true));
    QString error;
    ASSERT_TRUE(total.Post(&error)) << error.toStdString();

    TModuleRow row;
    ASSERT_TRUE(UserData->FindModule(id, &row));
    EXPECT_EQ(row.Pattern, 4);
    EXPECT_TRUE(row.IsCheckedW);
    EXPECT_TRUE(row.IsCheckedKWh);
    EXPECT_EQ(row.LineType, 0);

    ASSERT_TRUE(total.SetValue("module_linetype", 3));
    total.Cancel();
    UserData->PostPendingEdits();
    ASSERT_TRUE(UserData->FindKestModule(kest, Module_Type_Total, &row));
    EXPECT_EQ(row.LineType, 0);
    EXPECT_FALSE(UserData->SetModuleChecked(id + 100, true, true));
}

TEST_F(UserDataLookups, QuotesAndSqlInValuesAreStoredVerbatim) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    const QString name = "O'Brien";
    const QString password = "x'); DROP TABLE samples; --";
    QSqlTableModel& list = *UserData->KestsTable;
    ASSERT_TRUE(list.setData(list.index(0, list.fieldIndex("kest_name")), name));
    ASSERT_TRUE(list.setData(list.index(0, list.fieldIndex("kest_password")), password));
    UserData->PostPendingEdits();
    TKestRow box;
    ASSERT_TRUE(UserData->FindKest(kest, &box));
    EXPECT_EQ(box.Name, name);
    EXPECT_EQ(box.Password, password);
    Save(kest, Module_Type_A, Res_Ten_Minutes, At(2024, 6, 20, 12, 0), 5);
    EXPECT_EQ(Rows("samples"), 1);
    EXPECT_EQ(Read("SELECT kest_name FROM kests"), name.toStdString());
}

// The database refuses every change of a box or a module, as a full disk, a read-only file or a
// server's missing grant would, with its own words.
TEST_F(UserDataLookups, ARefusedEditIsShownWithTheReasonAndNotTakenAsStored) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    Reopen(
        RefuseTrigger("refuse_kests", "BEFORE UPDATE", "kests", "no room for box changes") +
        RefuseTrigger("refuse_modules", "BEFORE UPDATE", "modules", "no room for module changes"));
    UserData->SetCurrentKest(kest);
    QSqlTableModel& list = *UserData->KestsTable;
    const QModelIndex name = list.index(0, list.fieldIndex("kest_name"));
    ASSERT_TRUE(list.setData(name, "Garage"));
    TModuleQuery& b = UserData->InvertersBQuery;
    const int colour = b.Row().Color;
    ASSERT_TRUE(b.SetValue("module_color", (colour + 1) % int(ModuleColours.size())));

    EXPECT_FALSE(UserData->PostPendingEdits());
    ASSERT_EQ(View.Errors.size(), 2) << Errors();
    EXPECT_TRUE(View.Errors[0].contains("no room for box changes")) << Errors();
    EXPECT_TRUE(View.Errors[1].contains("no room for module changes")) << Errors();
    // Nothing looks stored that is not: the list and the module show the stored values.
    EXPECT_FALSE(list.isDirty());
    EXPECT_EQ(name.data().toString(), "?");
    EXPECT_FALSE(b.Editing());
    EXPECT_EQ(b.Row().Color, colour);
    EXPECT_EQ(Read("SELECT kest_name FROM kests"), "?");
    EXPECT_EQ(Read("SELECT COUNT(DISTINCT module_color) FROM modules"), "1");
    // Nothing is left to post, and nothing is told twice.
    View.Errors.clear();
    EXPECT_TRUE(UserData->PostPendingEdits());
    EXPECT_FALSE(UserData->SetModuleChecked(b.Row().Id, true, true));
    ASSERT_EQ(View.Errors.size(), 1);

    // A new box is still stored (only changes are refused); the refused edit of the list before
    // it is told, not dropped without a word when the list is read again.
    ASSERT_TRUE(list.setData(name, "Barn"));
    EXPECT_GT(UserData->KestsTableAfterInsert(), kest);
    ASSERT_EQ(View.Errors.size(), 2);
    EXPECT_TRUE(View.Errors[1].contains("no room for box changes")) << Errors();
    EXPECT_EQ(Read("SELECT kest_name FROM kests ORDER BY kest_id"), "?\n?");
}

TEST_F(UserDataLookups, ALookupThatCannotRunIsShownOnceUntilOneRunsAgain) {
    const int32_t kest = UserData->KestsTableAfterInsert();
    TKestRow box;
    TModuleRow module;
    Exec("ALTER TABLE kests RENAME TO kests_away");
    EXPECT_FALSE(UserData->FindKest(kest, &box));
    ASSERT_EQ(View.Errors.size(), 1);
    EXPECT_TRUE(View.Errors[0].contains("kests")) << Errors();
    // The live view looks up again on every refresh: one dialog, not one a second.
    EXPECT_FALSE(UserData->FindKest(kest, &box));
    EXPECT_EQ(View.Errors.size(), 1);
    EXPECT_TRUE(UserData->FindKestModule(kest, Module_Type_A, &module));
    Exec("ALTER TABLE kests_away RENAME TO kests");
    Exec("ALTER TABLE modules RENAME TO modules_away");
    EXPECT_TRUE(UserData->AllModules().empty());
    ASSERT_EQ(View.Errors.size(), 2) << Errors();
    EXPECT_TRUE(View.Errors[1].contains("modules")) << Errors();
    // A download's lookup is told with the samples it could not store.
    EXPECT_EQ(UserData->SaveYield(kest, Module_Type_A, 36, At(2024, 6, 20, 12, 0), 5),
              TSaveResult::Failed);
    EXPECT_TRUE(UserData->LastSaveError.contains("modules"))
        << UserData->LastSaveError.toStdString();
    Exec("ALTER TABLE modules_away RENAME TO modules");
    EXPECT_TRUE(UserData->FindKest(kest, &box));
    EXPECT_EQ(View.Errors.size(), 2);
}

TEST(UserDataFolder, EnvironmentThenGenericLocationThenProgramFolder) {
    EXPECT_EQ(DataFolderFrom("/srv/quarnel", "/home/u/.local/share", "/opt/q"), "/srv/quarnel/");
    EXPECT_EQ(DataFolderFrom("/srv/quarnel/", "", "/opt/q"), "/srv/quarnel/");
    EXPECT_EQ(DataFolderFrom("", "/home/u/.local/share", "/opt/q"),
              "/home/u/.local/share/Vorlen/Tarnwell Connect/User/");
    EXPECT_EQ(DataFolderFrom("", "/home/u/.local/share/", "/opt/q"),
              "/home/u/.local/share/Vorlen/Tarnwell Connect/User/");
    EXPECT_EQ(DataFolderFrom("", "", "/opt/q"), "/opt/q/");
    EXPECT_EQ(DataFolderFrom("", "", "/opt/q/"), "/opt/q/");

    DataFolderFixture folder;
    EXPECT_EQ(DataFolder(), folder.Folder());
}

// The server ends every other session on the database, as a restart of the server does.
void EndSessions(const DataFolderFixture& folder) {
    Psql(folder.Store().Url,
         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
         "current_database() AND pid <> pg_backend_pid()");
}

TEST_F(UserDataReconnect, ALostSessionIsToldOnceAndEveryStatementWorksAgainAfterReconnecting) {
    QUARNEL_POSTGRES_ONLY();
    const int32_t kest = UserData->KestsTableAfterInsert();
    QStringList lost;
    int reconnected = 0;
    UserData->OnStoreLost = [&lost](const QString& reason) { lost << reason; };
    UserData->OnReconnected = [&reconnected] { ++reconnected; };
    ASSERT_EQ(UserData->SaveYield(kest, Module_Type_A, Res_Day, At(2024, 6, 1), 10),
              TSaveResult::Written);

    EndSessions(Folder);
    EXPECT_EQ(UserData->SaveYield(kest, Module_Type_A, Res_Day, At(2024, 6, 2), 20),
              TSaveResult::Failed);
    EXPECT_TRUE(UserData->StoreLost());
    EXPECT_EQ(UserData->SaveYield(kest, Module_Type_B, Res_Day, At(2024, 6, 2), 30),
              TSaveResult::Failed);
    TKestRow row;
    EXPECT_FALSE(UserData->FindKest(kest, &row));
    EXPECT_TRUE(UserData->AllModules().empty());
    ASSERT_EQ(lost.size(), 1) << lost.join("\n").toStdString();
    EXPECT_FALSE(lost.front().isEmpty());
    EXPECT_TRUE(View.Errors.isEmpty()) << Errors();

    QString error;
    ASSERT_TRUE(UserData->Reconnect(&error)) << error.toStdString();
    EXPECT_FALSE(UserData->StoreLost());
    EXPECT_EQ(reconnected, 1);
    // Every prepared statement is the new session's: the sample, the lookups, the reach.
    EXPECT_EQ(UserData->SaveYield(kest, Module_Type_A, Res_Day, At(2024, 6, 2), 20),
              TSaveResult::Written);
    EXPECT_TRUE(UserData->FindKest(kest, &row));
    EXPECT_EQ(UserData->AllModules().size(), 4u);
    auto channel = StoppedChannel(kest);
    channel->SampleModule = Module_Type_C;
    channel->SampleResolution = Res_Month;
    channel->SampleTime = At(2024, 1, 1);
    channel->SampleValue = No_Value;
    channel->SampleOpen = false;
    UserData->SaveYield(channel.get());
    EXPECT_EQ(Folder.Read("SELECT reach_first FROM history_reach"), "2024-01-01 00:00:00");
    EXPECT_EQ(Folder.Read("SELECT COUNT(*) FROM samples"), "2");
    QSqlQuery setting(QSqlDatabase::database(UserData->ConnectionName()));
    ASSERT_TRUE(setting.exec("SHOW synchronous_commit") && setting.next());
    EXPECT_EQ(setting.value(0).toString(), "off");
    EXPECT_EQ(UserData->KestsTable->rowCount(), 1);

    // Without a hook the loss is the one dialog of the lookups and edits that meet it.
    UserData->OnStoreLost = nullptr;
    EndSessions(Folder);
    EXPECT_FALSE(UserData->FindKest(kest, &row));
    EXPECT_FALSE(UserData->FindKestModule(kest, Module_Type_A, nullptr));
    UserData->SetLanguage(2);
    EXPECT_EQ(View.Errors.size(), 1) << Errors();
    ASSERT_TRUE(UserData->Reconnect(&error)) << error.toStdString();
    EXPECT_TRUE(UserData->FindKest(kest, &row));
    EXPECT_EQ(lost.size(), 1);
    EXPECT_EQ(reconnected, 2);
}

}  // namespace
}  // namespace datatest
