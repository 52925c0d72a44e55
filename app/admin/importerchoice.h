#pragma once
// OtherMDICtrl: the importer choice. Lists the installed importer plug-ins
// (LocateMDImporters), each ticked unless its name (the file name without
// extension) is in DisabledMDImporters, with the boxes "Word documents: own
// reader first" (PreferThresher) and "PDF: own reader first" (PreferXpdf).
// OK writes the three keys into com.velmor.Wimbrel, where the crawler and
// sifter read them; names of plug-ins no longer installed stay disabled.
// Cancel writes nothing. On OK, values read from com.velmor.WimbrelPro are
// moved to the shared domain. Main thread only.

#include <QDialog>

#include <string>
#include <vector>

#include "foundation/settings/preferences.h"

class CheckTable;
class QBoxLayout;
class QCheckBox;
class QLabel;

// OK and Cancel at the end of a dialog's layout, accepting and rejecting it.
void AddOkCancelButtons(QDialog& dialog, QBoxLayout& layout);

class OtherMDICtrl : public QDialog {
public:
    explicit OtherMDICtrl(QWidget* parent = nullptr);

    // Shows the choice modally and stores it on OK; true on OK.
    static bool Run(QWidget* parent = nullptr);

    // Outlets. The list's items are titled with the plug-in's name and
    // carry its path as their tooltip.
    CheckTable* mList = nullptr;
    QCheckBox* mPreferThresherChk = nullptr;
    QCheckBox* mPreferXpdfChk = nullptr;
    QLabel* mNoteField = nullptr;

    void ok();

private:
    // A key read from the shared domain, else from the older one, which
    // loses it; a value of another type counts as absent.
    bool ReadBool(const std::string& key, bool defaultValue);
    std::vector<std::string> ReadStringArray(const std::string& key);

    CPreferences mWimbrel;
    CPreferences mWimbrelPro;
    std::vector<std::string> mDisabled;
};
