// The version checker against a small HTTP server on 127.0.0.1 inside the
// test that serves the published list (or nothing), with short delays.

#include <gtest/gtest.h>

#include <QDateTime>

#include "app/admin/versionchecker.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/listserver.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

namespace {

// Builds the property list the server hands out, one dictionary with version and URL per entry.
// The beta entry appears only if a beta version is given; the final entry is always there.
QByteArray List(const char* finalVersion, const char* finalURL, const char* betaVersion = nullptr)
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    auto entry = [&](const char* key, const char* version, const char* url) {
        text += QByteArray("<key>") + key + "</key><dict><key>version</key><string>" + version +
                "</string><key>URL</key><string>" + url + "</string></dict>";
    };
    if (betaVersion)
        entry("beta", betaVersion, "https://example.invalid/beta");
    entry("final", finalVersion, finalURL);
    return text + "</dict></plist>\n";
}

// How often one check announced a new version and how often it reported being finished.
struct CheckRun {
    int notices = 0;
    int done = 0;
};

// One check of a fresh checker (as after a start of the application).
CheckRun CheckOnce(UserDefaults& defaults, const QString& running, const QUrl& url, bool ignoreBeta = true,
              VersionChecker** kept = nullptr)
{
    // Both callbacks count into this object. The wait below ends when the done callback has come
    // once, whether or not a notice was given.
    CheckRun run;
    auto* checker = new VersionChecker(defaults, running);
    checker->SetCheckingDone([&](VersionChecker*) { ++run.done; });
    checker->Check(true, ignoreBeta, url, [&](VersionChecker*) { ++run.notices; }, 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return run.done == 1; }, 10000));
    // With kept, the checker passes to the caller, who must delete it; otherwise it ends here.
    if (kept)
        *kept = checker;
    else
        delete checker;
    return run;
}

}  // namespace

// Packs version texts into one number that can be compared directly, and takes it apart again.
TEST(VersionChecker, PacksVersionTextsWithoutCarrying)
{
    struct Case {
        const char* text;
        int major, minor, fix, stage, substage;
    };
    // Spaces are ignored, missing parts are 0, and the stage is 1 for a, 2 for b and 3 for
    // neither. A part is capped, not carried: the fix in "3.2.256" becomes 255. A negative part,
    // as in "3.-1", becomes 0.
    const Case cases[] = {{"3. 2 b 1", 3, 2, 0, 2, 1}, {"3.2b1", 3, 2, 0, 2, 1}, {"3", 3, 0, 0, 3, 0},
                          {"", 0, 0, 0, 3, 0},         {"2.1.3b4", 2, 1, 3, 2, 4}, {"3.2.256", 3, 2, 255, 3, 0},
                          {"1.0a2", 1, 0, 0, 1, 2},    {"3.-1", 3, 0, 0, 3, 0}};
    for (const Case& c : cases) {
        const uint64_t value = VersionChecker::GetValueFromVersion(c.text);
        EXPECT_EQ(VersionChecker::GetMajorVersionFromValue(value), c.major) << c.text;
        EXPECT_EQ(VersionChecker::GetMinorVersionFromValue(value), c.minor) << c.text;
        EXPECT_EQ(VersionChecker::GetFixVersionFromValue(value), c.fix) << c.text;
        EXPECT_EQ(VersionChecker::GetStageVersionFromValue(value), c.stage) << c.text;
        EXPECT_EQ(VersionChecker::GetSubStageVersionFromValue(value), c.substage) << c.text;
    }
    // A null string gives 0, unlike the empty text in the table, which still gets stage 3.
    EXPECT_EQ(VersionChecker::GetValueFromVersion(QString()), 0u);
    // This is why parts are capped: a 256 carried into the minor part would make 3.2.256 equal to
    // 3.3.
    EXPECT_LT(VersionChecker::GetValueFromVersion("3.2.256"), VersionChecker::GetValueFromVersion("3.3"));
    // The stage outweighs the number after it, so a9 is below b1, and b9 is below the plain
    // version.
    EXPECT_LT(VersionChecker::GetValueFromVersion("3.2a9"), VersionChecker::GetValueFromVersion("3.2b1"));
    EXPECT_LT(VersionChecker::GetValueFromVersion("3.2b9"), VersionChecker::GetValueFromVersion("3.2"));
}

TEST(VersionChecker, TellsOncePerPublishedVersionNewerThanTheRunningOne)
{
    TestApplication();
    ScratchHome home;
    UserDefaults defaults("com.velmor.Seeker");
    ListServer server;
    server.mBody = List("3.2", "https://example.invalid/3.2");

    VersionChecker* checker = nullptr;
    // The final 3.2 is newer than the running 3.2b1, so the first check gives a notice. This
    // checker is kept because the alert below reads its version and page.
    EXPECT_EQ(CheckOnce(defaults, "3.2b1", server.Url(), true, &checker).notices, 1);
    EXPECT_EQ(checker->GetOfficialVersion().toStdString(), "3.2");
    EXPECT_EQ(checker->GetOfficialURL().toString().toStdString(), "https://example.invalid/3.2");
    EXPECT_EQ(checker->GetMostRecentOfCurrentAndOfficialVersion().toStdString(), "3.2");
    // "More info…" opens the page; a "javascript:" page is never opened.
    QList<QUrl> opened;
    {
        // The answerer must be in place before the alert is shown, because the alert is modal and
        // waits for a button.
        ModalAnswerer answer({Press("More info…")});
        ShowNewVersionAlert(checker, [&](const QUrl& url) { opened << url; });
        ASSERT_EQ(answer.Seen().size(), 1u);
        EXPECT_EQ(answer.Seen()[0].text.toStdString(), "A new version of Wimbrel is available!");
        EXPECT_EQ(answer.Seen()[0].defaultButton.toStdString(), "More info…");
    }
    delete checker;
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toString().toStdString(), "https://example.invalid/3.2");

    // The version last announced is stored in the defaults, which is how the next, fresh checker
    // knows to keep quiet.
    EXPECT_EQ(defaults.GetString("VersionCheckerLastNotified"), "3.2");
    EXPECT_EQ(CheckOnce(defaults, "3.2b1", server.Url()).notices, 0) << "after a restart: told already";
    // Forgotten on purpose, so that the missing notice can only come from comparing 3.2 with 3.2.
    defaults.Remove("VersionCheckerLastNotified");
    EXPECT_EQ(CheckOnce(defaults, "3.2", server.Url()).notices, 0) << "not newer than the running one";

    // Betas wanted: the beta entry; ignored: never read.
    server.mBody = List("3.2", "https://example.invalid/3.2", "3.3b2");
    // With betas wanted, 3.3b2 is taken although the list also has a final 3.2, and it is newer
    // than the running 3.2.
    EXPECT_EQ(CheckOnce(defaults, "3.2", server.Url(), false, &checker).notices, 1);
    EXPECT_EQ(checker->GetOfficialVersion().toStdString(), "3.3b2");
    delete checker;
    defaults.Remove("VersionCheckerLastNotified");
    CheckOnce(defaults, "3.2", server.Url(), true, &checker);
    EXPECT_EQ(checker->GetOfficialVersion().toStdString(), "3.2");
    delete checker;

    // A version far above the running one, so that only the kind of address can keep the page from
    // opening.
    server.mBody = List("9.0", "javascript:alert(1)");
    CheckOnce(defaults, "3.2", server.Url(), true, &checker);
    {
        ModalAnswerer answer({Press("More info…")});
        ShowNewVersionAlert(checker, [&](const QUrl& url) { opened << url; });
    }
    delete checker;
    // Still the one address from the first alert: the second press added nothing.
    EXPECT_EQ(opened.size(), 1) << "only web pages are opened";
}

TEST(VersionChecker, BadBodiesCountAsDoneAFailureIsRetriedAndStoppingCancels)
{
    TestApplication();
    ScratchHome home;
    UserDefaults defaults("com.velmor.Seeker");
    ListServer server;
    // One body is no XML at all, the other a well-formed list without any entry. Neither gives a
    // notice, yet both record the date of the check.
    for (const char* body : {"not a property list", "<?xml version=\"1.0\"?><plist><dict/></plist>"}) {
        server.mBody = body;
        // Removed in each round, so a date found afterwards was written by this very check.
        defaults.Remove("VersionCheckingLastCheckDate");
        const CheckRun run = CheckOnce(defaults, "3.2", server.Url());
        EXPECT_EQ(run.notices, 0);
        EXPECT_GT(defaults.GetInteger("VersionCheckingLastCheckDate"), 0) << body;
    }

    // A stopped server: the check is tried again after the failure delay.
    const QUrl url = server.Url();
    server.Stop();
    defaults.Remove("VersionCheckingLastCheckDate");
    VersionChecker checker(defaults, "3.2");
    int done = 0;
    checker.SetCheckingDone([&](VersionChecker*) { ++done; });
    // The failure delay is 0.2 seconds and there is no notice callback. The done callback comes
    // after a failed attempt too, so the first wait ends although nothing was fetched.
    checker.Check(true, true, url, nullptr, 0.2, 0);
    ASSERT_TRUE(PumpUntil([&] { return done == 1; }, 10000));
    EXPECT_FALSE(defaults.HasUserValue("VersionCheckingLastCheckDate")) << "a failure is no check";
    EXPECT_TRUE(checker.CheckPending()) << "retried after the failure delay";
    checker.SetCheckingDone([&](VersionChecker*) { ++done; });
    // A second done without another call to Check can only come from the retry.
    ASSERT_TRUE(PumpUntil([&] { return done == 2; }, 10000));
    // The server stays stopped, so further attempts would follow; stopping takes back the pending
    // one.
    checker.StopChecking();
    EXPECT_FALSE(checker.CheckPending());

    // Checks switched off, or a check due later and stopped: nothing fires.
    ListServer counted;
    counted.mBody = List("9.0", "https://example.invalid/9.0");
    checker.Check(false, true, counted.Url(), nullptr, 0.1, 0.1);
    // A last check dated now means the next is not due at once, so the call below leaves a check
    // pending with its 0.3 second delay.
    defaults.SetInteger("VersionCheckingLastCheckDate", QDateTime::currentSecsSinceEpoch());
    checker.Check(true, true, counted.Url(), nullptr, 0.1, 0.3);
    EXPECT_TRUE(checker.CheckPending());
    checker.StopChecking();
    // The condition never holds, so this pumps events for the full 700 ms, longer than every delay
    // given above. A timer left running would have reached the server by then.
    PumpUntil([] { return false; }, 700);
    EXPECT_EQ(counted.mRequests, 0);
}
