// The log filter window of the debug menu: a list of log filters, a button to add one and a
// switch to use them.  Filtering of the log is not offered: the filter operations do nothing,
// the list stays empty and the switch stays off.
//
// The window layer's debug action "Show Log Filters" calls
// EXLogFilterWindowController::shared()->showWindow(); the one controller is made on first use
// and kept for the process's life.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QVariantList>

#include <vector>

class QCheckBox;
class QListWidget;
class QPushButton;
class QWidget;

class EXLogFilterWindowController : public QObject {
    Q_OBJECT
public:
    static EXLogFilterWindowController* shared();
    EXLogFilterWindowController() = default;
    ~EXLogFilterWindowController() override;

    static const char* windowNibName() { return "EXLogFilterWindow"; }
    // Builds the window on first use, then shows it in front.
    void showWindow();
    QWidget* window() const { return window_; }

    void updateFilters() { updateLogFilters(); }
    void updateLogFilters() {}
    void addNewFilter() {}
    void setFilters(const QVariantList&) {}
    void insertFilters(const QVariantList&, const std::vector<int>&) {}
    void removeFiltersAtIndexes(const std::vector<int>&) {}
    QVariantList filters() const { return {}; }
    void setUsesFilters(bool) {}
    bool usesFilters() const { return false; }
    // A filter's "name" changed.
    void filterNameChanged() { updateLogFilters(); }

    // --- the window's parts (null before the first showing)
    QListWidget* filterList() const { return list_; }
    QPushButton* addButton() const { return add_; }
    QCheckBox* useFiltersBox() const { return use_; }

private:
    void load();
    void refresh();

    QWidget* window_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* add_ = nullptr;
    QCheckBox* use_ = nullptr;
};
