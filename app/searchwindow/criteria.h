#pragma once
// The query area of a search tab: criterion rows, each one query of the
// search (field pop-up, operator pop-up, text, a proximity slider shown for
// the proximity operator, add and remove buttons), stacked with a footer
// under the last row. CriteriaStack owns the rows and keeps their operators,
// remove buttons and tab order consistent.
//
// Search as you type: when the user default "SearchAsYouType" is set the
// fields search while the user types; otherwise on Return. A change of the
// default reaches every open row through SearchAsYouTypeNotifier.
//
// Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/widgets/tooltipwindow.h"

class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QToolButton;
class QVBoxLayout;
class UserDefaults;

// Field masks (the field pop-up's tags).
enum CriterionField : uint32_t {
    kFieldContentsAndMetadata = 255,
    kFieldMetadata = 254,
    kFieldName = 64,
    kFieldPeople = 8,
    kFieldKeywords = 16,
    kFieldOther = 36,
    kFieldTags = 128,
    kFieldFilename = 2,
};
inline constexpr uint32_t kOtherMetadataBit = 32;
// A search field keeps room for this many characters, within its frame.
inline constexpr int kSearchFieldMinChars = 30;
inline constexpr int kSearchFieldFrame = 12;
int SearchFieldMinimumWidth(const QLineEdit* field);
// Search operators of the index server (the operator pop-up's tags).
enum CriterionOperator : int32_t {
    kOperatorAllWords = 0,
    kOperatorAnyWord = 1,
    kOperatorExactPhrase = 2,
    kOperatorNoneOfTheWords = 3,
    kOperatorPattern = 4,
    kOperatorNotExactPhrase = 5,
    kOperatorProximity = 6,
};

// "SearchAsYouTypeChanged": emitted where the default is changed.
class SearchAsYouTypeNotifier : public QObject {
    Q_OBJECT
public:
    static SearchAsYouTypeNotifier& Shared();
signals:
    void searchAsYouTypeChanged();
};

// One criterion row.
class ComplexSearchViewController : public QObject, public TooltipSliderDelegate {
    Q_OBJECT
public:
    // Slider width: the text field moves right by it and the gap.
    static constexpr int kSliderWidth = 90;
    static constexpr int kSliderGap = 8;

    ComplexSearchViewController(UserDefaults& defaults, QWidget* parent);
    ~ComplexSearchViewController() override;

    QWidget* View() const { return mView; }
    uint32_t GetFields() const;
    int32_t GetOperator() const;
    int32_t GetProximity() const;
    void SetProximity(int32_t proximity);
    QString GetString() const;
    void SetupFields(uint32_t fields, int32_t searchOperator, int32_t proximity, const QString& text);
    // Enables or disables an operator; disabling the selected one selects
    // the first enabled operator.
    void SetupOperatorMenuTag(int32_t tag, bool enabled);
    bool OperatorEnabled(int32_t tag) const;
    // Enables the remove button; the next row's text follows this one's in
    // the focus chain.
    void SetupDeleteButton(bool enabled, ComplexSearchViewController* next);
    void MakeFirstResponderAndSelect(bool select);
    // Search button shown: the text is sent on Return only; otherwise while
    // the user types.
    void ShowSearchButton(bool visible);
    bool SearchButtonVisible() const { return mSearchButtonVisible; }
    // Shows the slider for the proximity operator, hides it otherwise.
    void OperatorChanged();
    bool SliderShown() const;

    QComboBox* FieldButton() const { return mFieldBtn; }
    QComboBox* OperatorButton() const { return mOperatorBtn; }
    QLineEdit* TextField() const { return mTextFld; }
    TooltipSlider* ProximitySlider() const { return mProximitySlider; }
    QToolButton* AddButton() const { return mAddBtn; }
    QToolButton* DeleteButton() const { return mDeleteBtn; }

    QVariant TooltipForValue(TooltipSlider* slider, double value) override;

    // Proximity of a slider value, and the value of a proximity.
    static int32_t ProximityFromValue(double value);
    static double ValueFromProximity(int32_t proximity);
    static QString ProximityTooltip(double value);

signals:
    void addCriterion(ComplexSearchViewController* row);
    void removeCriterion(ComplexSearchViewController* row);
    void liveSearch(ComplexSearchViewController* row);

private:
    void SearchAsYouTypeChanged();

    UserDefaults& mDefaults;
    QPointer<QWidget> mView;
    QHBoxLayout* mLayout = nullptr;
    QComboBox* mFieldBtn = nullptr;
    QComboBox* mOperatorBtn = nullptr;
    QLineEdit* mTextFld = nullptr;
    TooltipSlider* mProximitySlider = nullptr;
    QToolButton* mAddBtn = nullptr;
    QToolButton* mDeleteBtn = nullptr;
    bool mSearchButtonVisible = true;
};

// The single search field of a tab with its fields pop-up (contents and
// metadata, metadata, file name); its mask is kept under "searchOnFields".
// Criteria mode does not show it.
class SimpleSearchField : public QObject {
    Q_OBJECT
public:
    SimpleSearchField(UserDefaults& defaults, QWidget* parent);
    ~SimpleSearchField() override;

    QWidget* View() const { return mView; }
    QLineEdit* Field() const { return mSimpleSearchField; }
    QComboBox* FieldsButton() const { return mSimpleSearchStringMenuButton; }
    uint32_t SearchOnFields() const { return mSearchOnFields; }
    // Stores the mask and selects its item.
    void SetSearchOnFields(uint32_t mask);
    // The user picked a mask: the field gets the focus with its text
    // selected; true when the mask changed.
    bool ChangeSearchOnFields(uint32_t mask);
    void ShowSearchButton(bool visible);
    bool SearchButtonVisible() const { return mSearchButtonVisible; }

signals:
    // Return, or typing while searching as one types.
    void liveSearch();
    // The user picked another mask.
    void searchOnFieldsChanged();

private:
    UserDefaults& mDefaults;
    QPointer<QWidget> mView;
    QLineEdit* mSimpleSearchField;
    QComboBox* mSimpleSearchStringMenuButton;
    uint32_t mSearchOnFields = kFieldContentsAndMetadata;
    bool mSearchButtonVisible = true;
};

// The rows of a tab, in order, with the footer view under the last one.
class CriteriaStack : public QObject {
    Q_OBJECT
public:
    // The height of one row.
    static constexpr int kRowHeight = 33;

    CriteriaStack(UserDefaults& defaults, QWidget* parent);
    ~CriteriaStack() override;

    QWidget* View() const { return mView; }
    int CountCriteria() const { return static_cast<int>(mRows.size()); }
    ComplexSearchViewController* Row(int index) const;
    // The index of the row holding the view (null: 0), -1 when none.
    int FindCriterionFromView(const QWidget* view) const;
    // After the row holding view (null: the first); the new row has focus.
    ComplexSearchViewController* AddCriterion(const QWidget* view);
    // Removes the row holding view (null: the first), unless it is the
    // only one; the focus goes to the same place or the new last row.
    void RemoveCriterion(const QWidget* view);
    ComplexSearchViewController* InsertNewComplexSearchViewAtIndex(int index);
    void ReloadStackViewsAndSetFirstResponderAtIndex(int index);
    // The view under the last row.
    QWidget* FooterView() const { return mFooter; }
    // The rows and the footer: what the query area needs.
    int StackHeight() const;

signals:
    // Rows were added or removed.
    void countChanged(int count);
    // The text of a row asks for a search (Return, or typing).
    void liveSearch();

private:
    UserDefaults& mDefaults;
    QPointer<QWidget> mView;
    QVBoxLayout* mLayout = nullptr;
    QWidget* mFooter = nullptr;
    std::vector<std::unique_ptr<ComplexSearchViewController>> mRows;
};
