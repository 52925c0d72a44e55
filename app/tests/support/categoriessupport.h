#pragma once
// Helpers of the categories panel tests: the rows a section shows.

#include <QStringList>

#include "app/searchwindow/categoriescontroller.h"

// The display texts of a section's rows, in display order.
inline QStringList SectionNames(CategoriesController& panel, const char* key)
{
    QStringList names;
    if (CategoryTable* table = panel.SectionTable(key))
        for (const QModelIndex& row : table->ShownRows())
            names << row.data().toString();
    return names;
}
