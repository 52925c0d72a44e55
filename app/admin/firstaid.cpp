/*
 * Asks for troubleshooting jobs in a dialog of three check boxes and carries out the ticked ones
 * after OK. Run is the way in: it waits for the dialog, closes it, and then has CarryOut read the
 * boxes, which still exist because the dialog lives until Run returns. The index is not rebuilt
 * here; the wish is only stored in the defaults.
 */
#include "app/admin/firstaid.h"

#include <unistd.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QProcess>
#include <QVBoxLayout>

#include "app/admin/importerchoice.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"

namespace {

constexpr const char* kReportProgram = "wimbrelreport";

QString Text(const char* english)
{
    return QCoreApplication::translate("FirstAid", english);
}

// Leaves the keys the problem-report program reads, then runs it and waits
// for it when it is installed beside this program.
void LaunchSendReportHelper()
{
    CPreferences shared(kWimbrelDomain);
    shared.SetString("relaunchAppName", QCoreApplication::applicationName().toStdString());
    shared.SetBool("dontQuitApp", true);
    // Stored before the program starts, since another process cannot see values held only in this
    // one.
    shared.Synchronize();
    const QString report = QCoreApplication::applicationDirPath() + "/" + kReportProgram;
    // Without an executable file there nothing is run, but the keys stay stored. execute() blocks
    // until the program ends.
    if (access(report.toLocal8Bit().constData(), X_OK) == 0)
        QProcess::execute(report, {});
}

}  // namespace

FirstAid::FirstAid(QWidget* parent) : QDialog(parent)
{
    setObjectName("FirstAid");
    setWindowTitle(Text("Troubleshooting"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(Text("Choose what to do before the application goes on starting:")));
    mReportChk = new QCheckBox(Text("Send a problem report"));
    mReportChk->setObjectName("mReportChk");
    mMDIChk = new QCheckBox(Text("Choose the importer plug-ins"));
    mMDIChk->setObjectName("mMDIChk");
    mRebuildChk = new QCheckBox(Text("Rebuild the index"));
    mRebuildChk->setObjectName("mRebuildChk");
    for (QCheckBox* box : {mReportChk, mMDIChk, mRebuildChk})
        layout->addWidget(box);
    AddOkCancelButtons(*this, *layout);
}

void FirstAid::CarryOut(UserDefaults& defaults)
{
    if (mReportChk->isChecked())
        LaunchSendReportHelper();
    // The dialog is closed by now, so its parent serves as the parent here.
    if (mMDIChk->isChecked())
        OtherMDICtrl::Run(parentWidget());
    if (mRebuildChk->isChecked()) {
        defaults.SetBool("rebuildIndexAtStartup", true);
        defaults.Synchronize();
    }
}

bool FirstAid::Run(UserDefaults& defaults, QWidget* parent)
{
    FirstAid dialog(parent);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    dialog.close();
    dialog.CarryOut(defaults);
    return true;
}
