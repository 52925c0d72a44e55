// The importer choice and the troubleshooting dialog, offscreen, over test
// plug-ins installed in the scratch importer folder; a real gleaner run
// follows the choice.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTableWidget>

#include <filesystem>
#include <string>
#include <vector>

#include "app/admin/filestable.h"
#include "app/admin/firstaid.h"
#include "app/admin/importerchoice.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "crawler/metadataimporters.h"
#include "crawler/tests/support/gleanerprocess_support.h"
#include "foundation/net/crawlerlink.h"
#include "importerhelper/pluginfile.h"
#include "importerhelper/tests/support/importer_fixture.h"

namespace {

// Opens the preferences afresh at each call, so it reports what is stored now. The result of the
// read is not used, so an absent key and an empty list both give an empty vector.
std::vector<std::string> Disabled()
{
    std::vector<std::string> names;
    CPreferences(kWimbrelDomain).GetStringArray("DisabledMDImporters", names);
    return names;
}

// Compares the whole text of a cell and gives null when no row has it.
QTableWidgetItem* Item(QTableWidget* list, const QString& name)
{
    const auto found = list->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

TEST(ImporterChoice, UntickedPluginsAreStoredWhereTheCrawlerReadsThem)
{
    TestApplication();
    ImporterTestFolder folder;
    const std::string beta = folder.Install(kTestImporter, "Beta.so");
    folder.Install(kTestImporter, "alpha.so");
    {
        CPreferences wimbrel(kWimbrelDomain);
        // This name belongs to no installed plug-in, so the dialog has no row for it. Saving must
        // still keep it in the list.
        wimbrel.SetStringArray("DisabledMDImporters", {"Uninstalled"});
        ASSERT_TRUE(wimbrel.Synchronize());
        CPreferences pro(kWimbrelProDomain);
        pro.SetBool("PreferXpdf", true);
        ASSERT_TRUE(pro.Synchronize());
    }

    // The rows are copied out because they are compared after the dialog has closed. If they were
    // not filled in, both would be -1 and the comparison would fail.
    int alphaRow = -1, betaRow = -1;
    ModalAnswerer answer({[&](QWidget* window) {
        auto* dialog = dynamic_cast<OtherMDICtrl*>(window);
        ASSERT_NE(dialog, nullptr);
        QTableWidgetItem* alpha = Item(dialog->mList, "alpha");
        QTableWidgetItem* betaItem = Item(dialog->mList, "Beta");
        ASSERT_TRUE(alpha && betaItem);
        alphaRow = dialog->mList->row(alpha);
        betaRow = dialog->mList->row(betaItem);
        EXPECT_EQ(betaItem->toolTip().toStdString(), beta);
        EXPECT_EQ(alpha->checkState(), Qt::Checked);
        EXPECT_EQ(betaItem->checkState(), Qt::Checked);
        EXPECT_TRUE(dialog->mPreferXpdfChk->isChecked());  // read from the older domain
        EXPECT_FALSE(dialog->mPreferThresherChk->isChecked());
        betaItem->setCheckState(Qt::Unchecked);
        SaveScreenshot(dialog, "importerchoice");
        Press("OK")(window);
    }});
    EXPECT_TRUE(OtherMDICtrl::Run());
    // Run tells that OK was pressed; Done tells that the prepared answer was used.
    EXPECT_TRUE(answer.Done());
    // A comparison by character code would put Beta first, as B is 66 and a is 97.
    EXPECT_LT(alphaRow, betaRow);  // sorted without regard to case

    // The name already stored stays in front and the newly unticked one is added behind it.
    EXPECT_EQ(Disabled(), (std::vector<std::string>{"Uninstalled", "Beta"}));
    bool value = false;
    // GetBool returns whether the key exists and puts its value in the second argument. So after
    // OK the key is gone from the older domain, and with the box still ticked none is written to
    // the newer one.
    EXPECT_FALSE(CPreferences(kWimbrelProDomain).GetBool("PreferXpdf", value)) << "not moved";
    EXPECT_FALSE(CPreferences(kWimbrelDomain).GetBool("PreferXpdf", value)) << "the box stayed on";
    EXPECT_FALSE(CPreferences(kWimbrelDomain).GetBool("PreferThresher", value));

    // The crawler's plug-in list, read as gleaner and sifter read it, skips it.
    std::vector<std::string> log;
    // The log function refers to the vector above, which therefore has to be declared first. The
    // disabled list is read back from the preferences, so this covers the way from the tick in the
    // dialog to the plug-in being skipped.
    ImporterManager manager(true, {ImporterFolders(), ImporterManager::ReadDisabledList(),
                                   [&](const std::string& line) { log.push_back(line); }});
    EXPECT_NE(std::find(log.begin(), log.end(), "Ignoring MDImporter: " + beta), log.end());
    for (const std::string& line : log)
        EXPECT_EQ(line.find("alpha"), std::string::npos) << line;

    // The Word box writes the key the crawler reads; Cancel writes nothing.
    ModalAnswerer second({[](QWidget* window) {
                              auto* dialog = dynamic_cast<OtherMDICtrl*>(window);
                              EXPECT_EQ(Item(dialog->mList, "Beta")->checkState(), Qt::Unchecked);
                              dialog->mPreferThresherChk->setChecked(true);
                              dialog->mPreferXpdfChk->setChecked(false);
                              Press("OK")(window);
                          },
                          [](QWidget* window) {
                              auto* dialog = dynamic_cast<OtherMDICtrl*>(window);
                              Item(dialog->mList, "Beta")->setCheckState(Qt::Checked);
                              Press("Cancel")(window);
                          }});
    EXPECT_TRUE(OtherMDICtrl::Run());
    EXPECT_FALSE(OtherMDICtrl::Run());
    CPreferences wimbrel(kWimbrelDomain);
    // Each key is checked twice: first that it exists, then its value. For PreferXpdf this tells
    // an explicit false from an absent key.
    EXPECT_TRUE(wimbrel.GetBool("PreferThresher", value));
    EXPECT_TRUE(value);
    EXPECT_TRUE(wimbrel.GetBool("PreferXpdf", value));
    EXPECT_FALSE(value);
    // The second run ticked Beta and then cancelled, so Beta must still be in the list.
    EXPECT_EQ(Disabled(), (std::vector<std::string>{"Uninstalled", "Beta"}));

    // A value only in the older domain survives a Cancel.
    {
        CPreferences pro(kWimbrelProDomain);
        pro.SetBool("PreferThresher", true);
        ASSERT_TRUE(pro.Synchronize());
    }
    ModalAnswerer third({Press("Cancel")});
    EXPECT_FALSE(OtherMDICtrl::Run());
    EXPECT_TRUE(CPreferences(kWimbrelProDomain).GetBool("PreferThresher", value));
}

// The authors a whole gleaner run (started as an indexer starts it, one
// extraction, closed) finds in a document; "<no answer>" when none came.
std::string PeopleFromAGleanerRun(GleanerWorld& world, const std::string& document)
{
    // The world is used for two runs, and the second must not find the result file of the first.
    std::filesystem::remove(world.ResultPath());
    world.WriteParams();
    world.Start();
    const auto port = world.WaitForPort();
    if (!port)
        return "<no answer>";
    LinkClient client(*port);
    client.Handshake();
    client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(document)});
    mxml_node_t* root = client.ReceiveResult(60);
    // An answer without people gives an empty text, which differs from no answer at all. The test
    // of the skipped plug-in expects the empty text, so a gleaner that did not reply cannot pass
    // for one that skipped it. The text is copied out before the tree is freed.
    const std::string people =
        root ? ChildText(ResultElement(root), CrawlerCommand::fileContentPeople).value_or("") : "<no answer>";
    mxmlDelete(root);
    client.Close();
    EXPECT_EQ(world.WaitForExit(), 0);
    return people;
}

TEST(ImporterChoice, AGleanerRunSkipsTheUntickedPluginAndUsesItOnceTickedAgain)
{
    TestApplication();
    GleanerWorld world;
    // XDG_DATA_HOME has to be set by this point, because a null from getenv cannot become a
    // std::string.
    const std::string folder = std::string(getenv("XDG_DATA_HOME")) + "/wimbrel/importers";
    std::filesystem::create_directories(folder);
    const std::string plugin = folder + "/sample.so";
    std::filesystem::copy_file(std::string(WIMBREL_BINARY_DIR) + "/testimporters/" + kTestImporter + ".so", plugin);
    // The plug-in alone reads "author:" lines.
    const std::string document = world.Scratch() / "field.smp";
    WriteBytes(document, "Field notes of the ridge\nauthor: Ann\n");

    // Makes the choice through the dialog instead of writing the preference, so the run that
    // follows depends on what the dialog really stored. The plug-in is listed by its file name
    // without the ending: sample.so is the row named sample.
    auto choose = [](Qt::CheckState state) {
        ModalAnswerer answer({[state](QWidget* window) {
            auto* dialog = dynamic_cast<OtherMDICtrl*>(window);
            ASSERT_NE(dialog, nullptr);
            QTableWidgetItem* sample = Item(dialog->mList, "sample");
            ASSERT_NE(sample, nullptr);
            sample->setCheckState(state);
            Press("OK")(window);
        }});
        EXPECT_TRUE(OtherMDICtrl::Run());
        EXPECT_TRUE(answer.Done());
    };
    choose(Qt::Unchecked);
    EXPECT_EQ(Disabled(), std::vector<std::string>{"sample"});
    EXPECT_EQ(PeopleFromAGleanerRun(world, document), "") << "the plug-in was skipped";

    // Finding Ann with the same document and plug-in shows that the empty answer before came from
    // the skipping and not from a plug-in that cannot read the file.
    choose(Qt::Checked);
    EXPECT_TRUE(Disabled().empty());
    EXPECT_EQ(PeopleFromAGleanerRun(world, document), "Ann") << "the plug-in was used";
}

TEST(FirstAid, RebuildAndImporterChoiceFromTheTroubleshootingDialog)
{
    TestApplication();
    ImporterTestFolder folder;
    folder.Install(kTestImporter, "alpha.so");
    UserDefaults defaults(kSeekerDomain);
    // Two answers for one call of Run: ticking mMDIChk and pressing OK makes the importer choice
    // open as a second dialog. Done below is true only if both were answered.
    ModalAnswerer answer({[](QWidget* window) {
                              auto* dialog = dynamic_cast<FirstAid*>(window);
                              ASSERT_NE(dialog, nullptr);
                              dialog->mRebuildChk->setChecked(true);
                              dialog->mMDIChk->setChecked(true);
                              Press("OK")(window);
                          },
                          [](QWidget* window) {
                              auto* dialog = dynamic_cast<OtherMDICtrl*>(window);
                              ASSERT_NE(dialog, nullptr);
                              Item(dialog->mList, "alpha")->setCheckState(Qt::Unchecked);
                              Press("OK")(window);
                          }});
    EXPECT_TRUE(FirstAid::Run(defaults));
    EXPECT_TRUE(answer.Done());
    // Another UserDefaults object reads the flag, not the one handed to Run.
    EXPECT_TRUE(UserDefaults(kSeekerDomain).GetBool("rebuildIndexAtStartup"));
    EXPECT_EQ(Disabled(), std::vector<std::string>{"alpha"});

    // Cancel does nothing.
    ModalAnswerer cancel({[](QWidget* window) {
        // The box is ticked before Cancel, so the test would notice if it took effect regardless:
        // there is just one answer here and none for an importer dialog.
        dynamic_cast<FirstAid*>(window)->mMDIChk->setChecked(true);
        Press("Cancel")(window);
    }});
    EXPECT_FALSE(FirstAid::Run(defaults));
    EXPECT_TRUE(cancel.Done());
}

}  // namespace
