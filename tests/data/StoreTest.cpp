// Which store a data folder's programs use, and what messages show of its URI: no server needed.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "monitor/data/Store.h"

namespace {

class StoreTest : public ::testing::Test {
protected:
    QString Folder() const { return Dir.path() + "/"; }
    void WriteConf(const QByteArray& text) {
        QFile file(Folder() + "database.conf");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // The store chosen, or the reason it was refused.
    bool Choose(const QString& environment) {
        Chosen = TStore();
        Message.clear();
        return ChooseStoreFrom(environment, Folder(), &Chosen, &Message);
    }

    QTemporaryDir Dir;
    TStore Chosen;
    QString Message;
};

TEST_F(StoreTest, TheVariableWinsOverTheFileAndTheFileOverTheSqliteFile) {
    ASSERT_TRUE(Choose(QString()));
    EXPECT_FALSE(Chosen.IsPostgreSQL());
    EXPECT_EQ(Chosen.Path, Folder() + "KestUser.sqlite");
    EXPECT_EQ(Chosen.Shown, Chosen.Path);

    WriteConf("[database]\nurl = postgresql://installer:secret@db.example/quarnel\n");
    ASSERT_TRUE(Choose(QString())) << Message.toStdString();
    EXPECT_TRUE(Chosen.IsPostgreSQL());
    EXPECT_TRUE(Chosen.Path.isEmpty());
    EXPECT_EQ(Chosen.Url, "postgresql://installer:secret@db.example/quarnel");
    EXPECT_EQ(Chosen.Shown, "postgresql://installer:***@db.example/quarnel");

    ASSERT_TRUE(Choose("postgres://other@elsewhere:5433/shared")) << Message.toStdString();
    EXPECT_EQ(Chosen.Url, "postgres://other@elsewhere:5433/shared");
}

TEST_F(StoreTest, AFileWithoutUrlOrABadUriIsRefusedWithoutItsPassword) {
    WriteConf("[database]\nhost = db.example\n");
    EXPECT_FALSE(Choose(QString()));
    EXPECT_EQ(Message, Folder() + "database.conf has no url in its [database] section.");
    WriteConf("[database]\nurl =\n");
    EXPECT_FALSE(Choose(QString()));

    for (const QString& bad : {QStringLiteral("mysql://installer:secret@db.example/quarnel"),
                               QStringLiteral("postgresql://installer:secret@db example/q"),
                               QStringLiteral("KestUser.sqlite")}) {
        WriteConf("[database]\nurl = " + bad.toUtf8() + "\n");
        EXPECT_FALSE(Choose(QString())) << bad.toStdString();
        EXPECT_TRUE(Message.startsWith(Folder() + "database.conf: ")) << Message.toStdString();
        EXPECT_TRUE(Message.contains("is no PostgreSQL connection URI")) << Message.toStdString();
        EXPECT_FALSE(Message.contains("secret")) << Message.toStdString();

        EXPECT_FALSE(Choose(bad));
        EXPECT_TRUE(Message.startsWith("QUARNEL_DATABASE: ")) << Message.toStdString();
        EXPECT_FALSE(Message.contains("secret")) << Message.toStdString();
    }
}

TEST_F(StoreTest, SeveralHostsReachTheDriverAsLists) {
    // QSettings reads a value with commas as a list; the URI is the whole of it.
    const QString url = "postgresql://installer:secret@one.example:5432,two.example:5433/quarnel";
    WriteConf("[database]\nurl = " + url.toUtf8() + "\n");
    ASSERT_TRUE(Choose(QString())) << Message.toStdString();
    EXPECT_EQ(Chosen.Url, url);
    EXPECT_EQ(Chosen.Shown, "postgresql://installer:***@one.example:5432,two.example:5433/quarnel");

    {
        const QSqlDatabase db = AddStoreDatabase("store-test", Chosen);
        EXPECT_EQ(EngineOf(db), TEngine::PostgreSQL);
        EXPECT_EQ(db.databaseName(), "quarnel");
        EXPECT_EQ(db.userName(), "installer");
        EXPECT_EQ(db.password(), "secret");
        const QString options = db.connectOptions();
        EXPECT_TRUE(options.contains("host='one.example,two.example'")) << options.toStdString();
        EXPECT_TRUE(options.contains("port='5432,5433'")) << options.toStdString();
        EXPECT_TRUE(options.contains("connect_timeout=10")) << options.toStdString();
    }
    QSqlDatabase::removeDatabase("store-test");

    ASSERT_TRUE(Choose("postgresql://installer@one.example,two.example/quarnel?connect_timeout=3"))
        << Message.toStdString();
    {
        const QSqlDatabase db = AddStoreDatabase("store-test", Chosen);
        const QString options = db.connectOptions();
        EXPECT_TRUE(options.contains("host='one.example,two.example'")) << options.toStdString();
        EXPECT_TRUE(options.contains("connect_timeout='3'")) << options.toStdString();
        EXPECT_FALSE(options.contains("connect_timeout=10")) << options.toStdString();
    }
    QSqlDatabase::removeDatabase("store-test");
}

TEST(ShownUrl, HidesThePasswordWhereverTheUriGivesIt) {
    EXPECT_EQ(ShownUrl("postgresql://installer@db.example/quarnel"),
              "postgresql://installer@db.example/quarnel");
    EXPECT_EQ(ShownUrl("postgresql://installer:secret@db.example:5433/quarnel"),
              "postgresql://installer:***@db.example:5433/quarnel");
    for (const QString& url : {
             QStringLiteral("postgresql://installer:s%40cr%3Aet@db.example/quarnel"),
             QStringLiteral("postgresql://installer@db.example/quarnel?password=secret"),
             QStringLiteral("postgresql://db.example/quarnel?sslmode=require&password=secret"),
             QStringLiteral("postgresql://installer:secret@one.example:5432,two.example/q"),
             QStringLiteral("postgresql://one.example:5432,two.example:5433/q?password=secret"),
             QStringLiteral("postgresql://installer:secret@[bad/quarnel"),
             QStringLiteral("postgresql://[bad/quarnel?password=secret"),
         }) {
        const QString shown = ShownUrl(url);
        EXPECT_FALSE(shown.contains("secret") || shown.contains("cr%3Aet") ||
                     shown.contains("cr:et"))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains("***")) << shown.toStdString();
    }
    EXPECT_EQ(ShownUrl("postgresql://db.example/quarnel?sslmode=require&password=secret"),
              "postgresql://db.example/quarnel?sslmode=require&password=***");
}

}  // namespace
