/*
 * Builds a modal dialog from two preference domains and the importer plug-ins found on the
 * machine, and stores the user's choice when it is accepted. The choice passes through mDisabled:
 * the constructor reads it and ticks the plug-ins not named in it, and ok() edits the same list
 * from the ticks before writing it back. Reading a key also takes it out of the older domain's
 * object, so Run calls ok() and then Synchronize on both domains after OK, and neither after
 * Cancel.
 */
#include "app/admin/importerchoice.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/admin/filestable.h"
#include "app/shell/searchcentercontroller.h"
#include "importerhelper/pluginfile.h"

namespace {

constexpr const char* kDisabledKey = "DisabledMDImporters";
constexpr const char* kPreferThresherKey = "PreferThresher";
constexpr const char* kPreferXpdfKey = "PreferXpdf";

QString Text(const char* english)
{
    return QCoreApplication::translate("OtherMDImporters", english);
}

// The plug-in's name: its file name without the extension.
std::string PluginName(const std::string& path)
{
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    // Only the last extension goes: "/a/Text.v2.mdimporter" gives "Text.v2", while ".hidden",
    // whose only dot comes first, stays whole.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

void AddOkCancelButtons(QDialog& dialog, QBoxLayout& layout)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QCoreApplication::translate("Default", "OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QCoreApplication::translate("Default", "Cancel"));
    layout.addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
}

OtherMDICtrl::OtherMDICtrl(QWidget* parent)
    : QDialog(parent), mWimbrel(kWimbrelDomain), mWimbrelPro(kWimbrelProDomain)
{
    setObjectName("OtherMDImporters");
    setWindowTitle(Text("Importers"));
    mDisabled = ReadStringArray(kDisabledKey);
    // These defaults must agree with ok(), which removes a key when its box is at the default:
    // absent means false for this key and true for kPreferXpdfKey.
    const bool preferThresher = ReadBool(kPreferThresherKey, false);
    const bool preferXpdf = ReadBool(kPreferXpdfKey, true);

    auto* layout = new QVBoxLayout(this);
    mNoteField = new QLabel(Text("Choose the importer plug-ins the crawler may use. The change counts from the next "
                                 "update of an index."));
    mNoteField->setWordWrap(true);
    layout->addWidget(mNoteField);
    mList = new CheckTable;
    mList->setObjectName("mList");
    layout->addWidget(mList);
    mPreferThresherChk = new QCheckBox(Text("Read Word documents with Wimbrel's own reader first"));
    mPreferThresherChk->setObjectName("mPreferThresherChk");
    mPreferXpdfChk = new QCheckBox(Text("Read PDF documents with Wimbrel's own reader first"));
    mPreferXpdfChk->setObjectName("mPreferXpdfChk");
    layout->addWidget(mPreferThresherChk);
    layout->addWidget(mPreferXpdfChk);
    AddOkCancelButtons(*this, *layout);

    std::vector<CheckItemPtr> items;
    for (const std::string& path : LocateMDImporters()) {
        const std::string name = PluginName(path);
        const bool disabled = std::find(mDisabled.begin(), mDisabled.end(), name) != mDisabled.end();
        items.push_back(CheckItem::ItemWithTitle(QString::fromStdString(name), QString::fromStdString(path), !disabled));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const CheckItemPtr& a, const CheckItemPtr& b) { return a->CaseInsensitiveCompare(*b) < 0; });
    mList->SetItems(std::move(items));
    mPreferThresherChk->setChecked(preferThresher);
    mPreferXpdfChk->setChecked(preferXpdf);
}

// The shared domain wins when both hold the key. The older key is removed in either case, so its
// value must reach mWimbrel through ok() before the older domain is synchronized.
bool OtherMDICtrl::ReadBool(const std::string& key, bool defaultValue)
{
    bool value = defaultValue;
    bool older = false;
    const bool inOlder = mWimbrelPro.GetBool(key, older);
    mWimbrelPro.Remove(key);
    if (!mWimbrel.GetBool(key, value) && inOlder)
        value = older;
    return value;
}

std::vector<std::string> OtherMDICtrl::ReadStringArray(const std::string& key)
{
    std::vector<std::string> value;
    std::vector<std::string> older;
    const bool inOlder = mWimbrelPro.GetStringArray(key, older);
    mWimbrelPro.Remove(key);
    if (!mWimbrel.GetStringArray(key, value) && inOlder)
        value = older;
    return value;
}

// Starts from the list as read, so a disabled name without a row stays in it: with "Old" and "PDF"
// disabled and only "PDF" listed, ticking "PDF" leaves "Old".
void OtherMDICtrl::ok()
{
    for (const CheckItemPtr& item : mList->Items()) {
        // Derived from the path as in the constructor, so both compare the same string with
        // mDisabled.
        const std::string name = PluginName(item->Tooltip().toStdString());
        const auto found = std::find(mDisabled.begin(), mDisabled.end(), name);
        if (item->Checked() && found != mDisabled.end())
            mDisabled.erase(found);
        else if (!item->Checked() && found == mDisabled.end())
            mDisabled.push_back(name);
    }
    if (mDisabled.empty())
        mWimbrel.Remove(kDisabledKey);
    else
        mWimbrel.SetStringArray(kDisabledKey, mDisabled);
    if (mPreferThresherChk->isChecked())
        mWimbrel.SetBool(kPreferThresherKey, true);
    else
        mWimbrel.Remove(kPreferThresherKey);
    if (mPreferXpdfChk->isChecked())
        mWimbrel.Remove(kPreferXpdfKey);
    else
        mWimbrel.SetBool(kPreferXpdfKey, false);
}

bool OtherMDICtrl::Run(QWidget* parent)
{
    OtherMDICtrl dialog(parent);
    if (dialog.exec() != QDialog::Accepted)
        return false;  // nothing written: the older domain keeps what it held
    dialog.ok();
    // What was read from the older domain now lives in the shared one.
    dialog.mWimbrel.Synchronize();
    // Comes after the shared domain's write, so an interruption between the two leaves moved
    // values in both domains rather than in neither.
    dialog.mWimbrelPro.Synchronize();
    return true;
}
