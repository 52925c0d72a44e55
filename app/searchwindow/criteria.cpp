/*
 * Provides the search entry widgets: a single field, and a stack of criterion rows with field,
 * operator and text. A row only emits signals when its buttons or text are used; the stack
 * connects to them, inserts or erases rows and passes liveSearch on. After a change of the row
 * list the stack must run its reload, which orders the views and sets operators, delete buttons
 * and tab order by position. The user default SearchAsYouType decides whether typing itself
 * searches, and a shared notifier tells the fields to read it again.
 */
#include "app/searchwindow/criteria.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/userdefaults.h"

int SearchFieldMinimumWidth(const QLineEdit* field)
{
    return field->fontMetrics().averageCharWidth() * kSearchFieldMinChars + kSearchFieldFrame;
}

namespace {

constexpr int kRowHeight = CriteriaStack::kRowHeight;
constexpr int kFooterHeight = 6;

QString Text(const char* key)
{
    return QCoreApplication::translate("ComplexSearchView", key);
}

struct Item {
    int tag;
    const char* title;
};
const Item kFields[] = {
    {kFieldContentsAndMetadata, "Contents and Metadata"},
    {kFieldMetadata, "All Metadata"},
    {kFieldName, "Name"},
    {kFieldPeople, "People"},
    {kFieldKeywords, "Keywords"},
    {kFieldOther, "Other Metadata"},
    {kFieldTags, "Tags"},
    {kFieldFilename, "File Name"},
};
const Item kOperators[] = {
    {kOperatorAllWords, "All the Words"},
    {kOperatorAnyWord, "Any of the Words"},
    {kOperatorExactPhrase, "Exact Phrase"},
    {kOperatorNoneOfTheWords, "None of the Words"},
    {kOperatorPattern, "Search Pattern"},
    {kOperatorNotExactPhrase, "Not the Exact Phrase"},
    {kOperatorProximity, "Proximity"},
};

// An unknown tag leaves the choice as it is. A real change emits currentIndexChanged but not
// activated, so setting a box from code can run OperatorChanged but not the handlers for a user's
// choice.
void SelectTag(QComboBox* box, int tag)
{
    const int at = box->findData(tag);
    if (at >= 0)
        box->setCurrentIndex(at);
}

QStandardItem* ItemOf(QComboBox* box, int tag)
{
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    const int at = box->findData(tag);
    return model && at >= 0 ? model->item(at) : nullptr;
}

} // namespace

// Never deleted, so it outlives the receivers connected to it, whatever the order of destruction
// at exit.
SearchAsYouTypeNotifier& SearchAsYouTypeNotifier::Shared()
{
    static SearchAsYouTypeNotifier* shared = new SearchAsYouTypeNotifier;
    return *shared;
}

// One row.

ComplexSearchViewController::ComplexSearchViewController(UserDefaults& defaults, QWidget* parent)
    : mDefaults(defaults)
{
    mView = new QWidget(parent);
    mView->setObjectName(QStringLiteral("ComplexSearchView"));
    mView->setFixedHeight(kRowHeight);
    mLayout = new QHBoxLayout(mView);
    mLayout->setContentsMargins(4, 2, 4, 2);
    mLayout->setSpacing(6);

    mFieldBtn = new QComboBox(mView);
    mFieldBtn->setObjectName(QStringLiteral("mFieldBtn"));
    for (const Item& item : kFields)
        mFieldBtn->addItem(Text(item.title), item.tag);
    mOperatorBtn = new QComboBox(mView);
    mOperatorBtn->setObjectName(QStringLiteral("mOperatorBtn"));
    for (const Item& item : kOperators)
        mOperatorBtn->addItem(Text(item.title), item.tag);
    mTextFld = new QLineEdit(mView);
    mTextFld->setObjectName(QStringLiteral("mTextFld"));
    mTextFld->setPlaceholderText(Text("Search"));
    mTextFld->setMinimumWidth(SearchFieldMinimumWidth(mTextFld));
    mProximitySlider = new TooltipSlider(mView);
    mProximitySlider->setObjectName(QStringLiteral("mProximitySlider"));
    mProximitySlider->SetRange(0.0, 1.0);
    mProximitySlider->setFixedWidth(kSliderWidth);
    mProximitySlider->SetDelegate(this);
    mProximitySlider->hide(); // out of the row until the proximity operator
    mAddBtn = new QToolButton(mView);
    mAddBtn->setObjectName(QStringLiteral("mAddBtn"));
    mAddBtn->setText(QStringLiteral("+"));
    mAddBtn->setToolTip(Text("Add a criterion"));
    mDeleteBtn = new QToolButton(mView);
    mDeleteBtn->setObjectName(QStringLiteral("mDeleteBtn"));
    mDeleteBtn->setText(QStringLiteral("\u2212"));
    mDeleteBtn->setToolTip(Text("Remove this criterion"));

    mLayout->addWidget(mFieldBtn);
    mLayout->addWidget(mOperatorBtn);
    mLayout->addWidget(mTextFld, 1);
    mLayout->addWidget(mAddBtn);
    mLayout->addWidget(mDeleteBtn);

    // Connected after the boxes are filled, since the first addItem already changes the current
    // index and would run OperatorChanged, which moves the focus. The operator box reacts to
    // changes from code too, the field box only to the user.
    connect(mOperatorBtn, &QComboBox::currentIndexChanged, this, [this] { OperatorChanged(); });
    connect(mFieldBtn, &QComboBox::activated, this, [this] { mTextFld->setFocus(); });
    connect(mAddBtn, &QToolButton::clicked, this, [this] { emit addCriterion(this); });
    connect(mDeleteBtn, &QToolButton::clicked, this, [this] { emit removeCriterion(this); });
    connect(mTextFld, &QLineEdit::returnPressed, this, [this] { emit liveSearch(this); });
    // textEdited comes from the user's editing only, so SetupFields can call setText without
    // starting a search. Return searches in either mode.
    connect(mTextFld, &QLineEdit::textEdited, this, [this] {
        if (!mSearchButtonVisible)
            emit liveSearch(this);
    });

    mSearchButtonVisible = true;
    ShowSearchButton(!mDefaults.GetBool("SearchAsYouType"));
    connect(&SearchAsYouTypeNotifier::Shared(), &SearchAsYouTypeNotifier::searchAsYouTypeChanged, this,
            &ComplexSearchViewController::SearchAsYouTypeChanged);
}

ComplexSearchViewController::~ComplexSearchViewController()
{
    delete mView;
}

uint32_t ComplexSearchViewController::GetFields() const
{
    return mFieldBtn->currentData().toUInt();
}

int32_t ComplexSearchViewController::GetOperator() const
{
    return mOperatorBtn->currentData().toInt();
}

// Maps the slider's 0 to 1 onto 0 to 9999 on a logarithmic scale, 10^(4 * value) - 1: 0.25 gives 9
// and 0.5 gives 99, with fractions cut off. Results between 0 and 1 become 1, so a slider moved
// only slightly from its start does not fall back to 0.
int32_t ComplexSearchViewController::ProximityFromValue(double value)
{
    const double x = std::pow(10.0, 4.0 * value) - 1.0;
    if (x > 0 && x < 1)
        return 1;
    // The negated test also catches NaN, which must not reach the integer cast.
    if (!(x > 0))
        return 0;
    return static_cast<int32_t>(std::min(x, 9999.0));
}

// Inverse of ProximityFromValue: 99 gives log10(100) / 4 = 0.5. Negative input counts as 0, and
// adding 1.0 makes the sum a double, so the largest int32_t does not overflow.
double ComplexSearchViewController::ValueFromProximity(int32_t proximity)
{
    return std::log10(std::max<int32_t>(proximity, 0) + 1.0) / 4.0;
}

int32_t ComplexSearchViewController::GetProximity() const
{
    return ProximityFromValue(mProximitySlider->DoubleValue());
}

void ComplexSearchViewController::SetProximity(int32_t proximity)
{
    mProximitySlider->SetDoubleValue(ValueFromProximity(proximity));
}

QString ComplexSearchViewController::GetString() const
{
    return mTextFld->text();
}

// Tags missing from the boxes leave the former choice in place. The explicit OperatorChanged
// covers the case where the operator stays the same and no signal comes; either way the text field
// is given the focus.
void ComplexSearchViewController::SetupFields(uint32_t fields, int32_t searchOperator, int32_t proximity,
                                              const QString& text)
{
    SelectTag(mFieldBtn, static_cast<int>(fields));
    SelectTag(mOperatorBtn, searchOperator);
    SetProximity(proximity);
    OperatorChanged();
    mTextFld->setText(text);
}

bool ComplexSearchViewController::OperatorEnabled(int32_t tag) const
{
    QStandardItem* item = ItemOf(mOperatorBtn, tag);
    return item && item->isEnabled();
}

// A disabled operator must not stay chosen, so the first enabled item takes its place. If the
// first row is removed and the next one had "None of the Words", that row falls back to "All the
// Words". The change runs OperatorChanged and so pulls the focus to this row.
void ComplexSearchViewController::SetupOperatorMenuTag(int32_t tag, bool enabled)
{
    QStandardItem* item = ItemOf(mOperatorBtn, tag);
    if (!item)
        return;
    item->setEnabled(enabled);
    if (enabled || GetOperator() != tag)
        return;
    auto* model = qobject_cast<QStandardItemModel*>(mOperatorBtn->model());
    for (int i = 0; i < mOperatorBtn->count(); ++i)
        if (model->item(i)->isEnabled()) {
            mOperatorBtn->setCurrentIndex(i);
            return;
        }
}

void ComplexSearchViewController::SetupDeleteButton(bool enabled, ComplexSearchViewController* next)
{
    mDeleteBtn->setEnabled(enabled);
    if (next && next != this)
        QWidget::setTabOrder(mTextFld, next->mTextFld);
}

void ComplexSearchViewController::MakeFirstResponderAndSelect(bool select)
{
    mTextFld->setFocus(Qt::OtherFocusReason);
    if (select)
        mTextFld->selectAll();
    else
        mTextFld->deselect();
}

void ComplexSearchViewController::ShowSearchButton(bool visible)
{
    mSearchButtonVisible = visible;
    // A field that searches while typing offers its clear button.
    mTextFld->setClearButtonEnabled(!visible);
}

// Asks the layout rather than isVisible, which is false as long as the window is hidden.
bool ComplexSearchViewController::SliderShown() const
{
    return mLayout->indexOf(mProximitySlider) >= 0;
}

// Puts the slider in front of the text field for proximity and takes it out otherwise. Repeated
// calls leave the layout alone, since SliderShown guards both branches, but they still move the
// focus.
void ComplexSearchViewController::OperatorChanged()
{
    const bool proximity = GetOperator() == kOperatorProximity;
    if (proximity && !SliderShown()) {
        mLayout->insertWidget(mLayout->indexOf(mTextFld), mProximitySlider);
        mProximitySlider->show();
    } else if (!proximity && SliderShown()) {
        mLayout->removeWidget(mProximitySlider);
        // removeWidget only ends the layout's control; without this the slider would stay drawn at
        // its last place.
        mProximitySlider->hide();
    }
    mView->update();
    mTextFld->setFocus(Qt::OtherFocusReason);
}

// 4 * value is the power of ten that ProximityFromValue uses, so the middle texts cover one decade
// each: 0.5 gives 2, "Around a few lines", for a proximity of 99.
QString ComplexSearchViewController::ProximityTooltip(double value)
{
    const double w = 4 * value;
    const char* key = w < 0.5   ? "Very near"
                      : w < 1.5 ? "Around one line"
                      : w < 2.5 ? "Around a few lines"
                      : w < 3.5 ? "Around one page"
                                : "Around a few pages";
    return QCoreApplication::translate("ProximityTooltips", key);
}

QVariant ComplexSearchViewController::TooltipForValue(TooltipSlider*, double value)
{
    return ProximityTooltip(value);
}

// The rows all get this signal, but only the one that had the focus takes it back, so the cursor
// stays in the same row.
void ComplexSearchViewController::SearchAsYouTypeChanged()
{
    const bool hadFocus = mTextFld->hasFocus();
    if (hadFocus)
        mTextFld->clearFocus();
    ShowSearchButton(!mDefaults.GetBool("SearchAsYouType"));
    if (hadFocus)
        mTextFld->setFocus(Qt::OtherFocusReason);
}

// The single field.

SimpleSearchField::SimpleSearchField(UserDefaults& defaults, QWidget* parent) : mDefaults(defaults)
{
    mView = new QWidget(parent);
    mView->setObjectName(QStringLiteral("mSimpleSearchView"));
    auto* layout = new QHBoxLayout(mView);
    layout->setContentsMargins(4, 2, 4, 2);
    mSimpleSearchStringMenuButton = new QComboBox(mView);
    mSimpleSearchStringMenuButton->setObjectName(QStringLiteral("mSimpleSearchStringMenuButton"));
    for (const Item& item : kFields)
        if (item.tag == kFieldContentsAndMetadata || item.tag == kFieldMetadata || item.tag == kFieldFilename)
            mSimpleSearchStringMenuButton->addItem(Text(item.title), item.tag);
    mSimpleSearchField = new QLineEdit(mView);
    mSimpleSearchField->setObjectName(QStringLiteral("mSimpleSearchField"));
    mSimpleSearchField->setPlaceholderText(Text("Search"));
    mSimpleSearchField->setMinimumWidth(SearchFieldMinimumWidth(mSimpleSearchField));
    layout->addWidget(mSimpleSearchStringMenuButton);
    layout->addWidget(mSimpleSearchField, 1);

    // A stored value of 0 or less falls back to contents and metadata, and SetSearchOnFields
    // writes the mask back at once.
    const long long stored = mDefaults.GetInteger("searchOnFields");
    SetSearchOnFields(stored > 0 ? static_cast<uint32_t>(stored) : kFieldContentsAndMetadata);
    // activated also fires when the user picks the same item again; no signal goes out then, but
    // the field still gets the focus.
    connect(mSimpleSearchStringMenuButton, &QComboBox::activated, this, [this] {
        if (ChangeSearchOnFields(mSimpleSearchStringMenuButton->currentData().toUInt()))
            emit searchOnFieldsChanged();
    });
    connect(mSimpleSearchField, &QLineEdit::returnPressed, this, &SimpleSearchField::liveSearch);
    connect(mSimpleSearchField, &QLineEdit::textEdited, this, [this] {
        if (!mSearchButtonVisible)
            emit liveSearch();
    });
    ShowSearchButton(!mDefaults.GetBool("SearchAsYouType"));
    connect(&SearchAsYouTypeNotifier::Shared(), &SearchAsYouTypeNotifier::searchAsYouTypeChanged, this, [this] {
        const bool hadFocus = mSimpleSearchField->hasFocus();
        if (hadFocus)
            mSimpleSearchField->clearFocus();
        ShowSearchButton(!mDefaults.GetBool("SearchAsYouType"));
        if (hadFocus)
            mSimpleSearchField->setFocus(Qt::OtherFocusReason);
    });
}

SimpleSearchField::~SimpleSearchField()
{
    delete mView;
}

void SimpleSearchField::SetSearchOnFields(uint32_t mask)
{
    mSearchOnFields = mask;
    mDefaults.SetInteger("searchOnFields", mask);
    SelectTag(mSimpleSearchStringMenuButton, static_cast<int>(mask));
}

bool SimpleSearchField::ChangeSearchOnFields(uint32_t mask)
{
    // Compared before SetSearchOnFields overwrites the old mask.
    const bool changed = mask != mSearchOnFields;
    SetSearchOnFields(mask);
    if (QWidget* top = mView->window()) {
        top->raise();
        top->activateWindow();
    }
    mSimpleSearchField->setFocus(Qt::OtherFocusReason);
    mSimpleSearchField->selectAll();
    return changed;
}

void SimpleSearchField::ShowSearchButton(bool visible)
{
    mSearchButtonVisible = visible;
    mSimpleSearchField->setClearButtonEnabled(!visible);
}

// The stack of rows.

CriteriaStack::CriteriaStack(UserDefaults& defaults, QWidget* parent) : mDefaults(defaults)
{
    mView = new QWidget(parent);
    mView->setObjectName(QStringLiteral("ComplexSearchStack"));
    mLayout = new QVBoxLayout(mView);
    mLayout->setContentsMargins(0, 0, 0, 0);
    mLayout->setSpacing(0);
    mFooter = new QWidget(mView);
    mFooter->setObjectName(QStringLiteral("mComplexSearchFooterView"));
    auto* footerLayout = new QHBoxLayout(mFooter);
    footerLayout->setContentsMargins(4, 0, 4, 0);
    footerLayout->addStretch(1);
    mFooter->setFixedHeight(kFooterHeight);
    mLayout->addWidget(mFooter);
    // The stack starts with one row, and RemoveCriterion keeps the last one. The index -1 matches
    // no row, so building the stack does not move the focus.
    InsertNewComplexSearchViewAtIndex(0);
    ReloadStackViewsAndSetFirstResponderAtIndex(-1);
}

CriteriaStack::~CriteriaStack()
{
    // Rows first: each deletes its own view, a child of mView. Deleting mView earlier would
    // destroy those views while the rows still exist.
    mRows.clear();
    delete mView;
}

ComplexSearchViewController* CriteriaStack::Row(int index) const
{
    return index >= 0 && index < CountCriteria() ? mRows[index].get() : nullptr;
}

// Accepts a row's view or a widget inside it, such as its button. Null means the first row, and -1
// says that no row holds the widget.
int CriteriaStack::FindCriterionFromView(const QWidget* view) const
{
    if (!view)
        return 0;
    for (int i = 0; i < CountCriteria(); ++i)
        if (mRows[i]->View() == view || mRows[i]->View()->isAncestorOf(view))
            return i;
    return -1;
}

// Only creates and connects the row, which the stack owns. Its place in the layout, its visibility
// and its operators are set in the reload, which the caller must run next.
ComplexSearchViewController* CriteriaStack::InsertNewComplexSearchViewAtIndex(int index)
{
    auto row = std::make_unique<ComplexSearchViewController>(mDefaults, mView);
    ComplexSearchViewController* added = row.get();
    connect(added, &ComplexSearchViewController::addCriterion, this,
            [this](ComplexSearchViewController* from) { AddCriterion(from->View()); });
    connect(added, &ComplexSearchViewController::removeCriterion, this,
            [this](ComplexSearchViewController* from) {
                // After this signal returns: the row deletes its own button.
                QPointer<QWidget> view = from->View();
                // If two clicks are queued, the first removal clears the QPointer and the second
                // does nothing. With this as context the call is dropped if the stack is gone.
                QMetaObject::invokeMethod(
                    this, [this, view] { if (view) RemoveCriterion(view); }, Qt::QueuedConnection);
            });
    connect(added, &ComplexSearchViewController::liveSearch, this, [this] { emit liveSearch(); });
    index = std::clamp(index, 0, CountCriteria());
    mRows.insert(mRows.begin() + index, std::move(row));
    return added;
}

ComplexSearchViewController* CriteriaStack::AddCriterion(const QWidget* view)
{
    const int at = FindCriterionFromView(view);
    if (at < 0)
        return nullptr;
    ComplexSearchViewController* row = InsertNewComplexSearchViewAtIndex(at + 1);
    ReloadStackViewsAndSetFirstResponderAtIndex(at + 1);
    emit countChanged(CountCriteria());
    return row;
}

// The last remaining row is not removed. Erasing a row destroys its view, so the caller must not
// use view after a removal.
void CriteriaStack::RemoveCriterion(const QWidget* view)
{
    const int at = FindCriterionFromView(view);
    if (CountCriteria() < 2 || at < 0)
        return;
    mRows.erase(mRows.begin() + at);
    emit countChanged(CountCriteria());
    // The focus goes to the row that moved up, or to the new last one: removing index 2 of 3
    // leaves 2 rows and picks 1. countChanged has already gone out, so its direct receivers see
    // the new count before the rows are set up again.
    ReloadStackViewsAndSetFirstResponderAtIndex(at < CountCriteria() ? at : at - 1);
}

// Computed from the fixed row height, not from the layout, so it is right straight after a row is
// added or removed.
int CriteriaStack::StackHeight() const
{
    return kRowHeight * CountCriteria() + mFooter->height();
}

void CriteriaStack::ReloadStackViewsAndSetFirstResponderAtIndex(int index)
{
    for (int i = 0; i < CountCriteria(); ++i) {
        ComplexSearchViewController* row = mRows[i].get();
        mLayout->removeWidget(row->View());
        // Inserting at i puts the rows in the order of mRows and keeps the footer behind them.
        mLayout->insertWidget(i, row->View());
        row->View()->show();
        row->SetupOperatorMenuTag(kOperatorNoneOfTheWords, i > 0);
        row->SetupOperatorMenuTag(kOperatorNotExactPhrase, i > 0);
        // The modulo links the last row's text field back to the first.
        row->SetupDeleteButton(CountCriteria() > 1, mRows[(i + 1) % CountCriteria()].get());
    }
    // Done after the loop, because an operator falling back in it may have moved the focus to
    // another row.
    if (ComplexSearchViewController* row = Row(index))
        row->MakeFirstResponderAndSelect(false);
}
