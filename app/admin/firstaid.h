#pragma once
// FirstAid: the troubleshooting dialog, shown when Ctrl and Alt are held
// while the application starts. On OK, in order: the report box leaves the
// relaunch keys for the problem-report program and runs it when one is
// installed (it is not part of this product); the importer box runs the
// importer choice; the rebuild box sets the user default
// rebuildIndexAtStartup, which the next start consumes. Main thread only.

#include <QDialog>

class QCheckBox;
class UserDefaults;

class FirstAid : public QDialog {
public:
    explicit FirstAid(QWidget* parent = nullptr);

    // Shows the dialog modally and carries out the choice; true on OK.
    static bool Run(UserDefaults& defaults, QWidget* parent = nullptr);

    QCheckBox* mReportChk = nullptr;
    QCheckBox* mMDIChk = nullptr;
    QCheckBox* mRebuildChk = nullptr;

private:
    void CarryOut(UserDefaults& defaults);
};
