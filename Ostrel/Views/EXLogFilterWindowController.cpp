/*
 * Builds the log filter window at its first showing and fills its list and check box from the
 * controller. A click or toggle first calls the controller and then refresh(), so the widgets end
 * up showing what filters() and usesFilters() return, not what the user clicked.
 */
#include "Ostrel/Views/EXLogFilterWindowController.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

EXLogFilterWindowController* EXLogFilterWindowController::shared() {
    static EXLogFilterWindowController* controller = new EXLogFilterWindowController;
    return controller;
}

// The list, button and check box are children of the window and go with it; before the first
// showing window_ is null and the delete does nothing.
EXLogFilterWindowController::~EXLogFilterWindowController() { delete window_; }

void EXLogFilterWindowController::load() {
    window_ = new QWidget(nullptr, Qt::Window);
    window_->setObjectName(windowNibName());
    window_->setWindowTitle(QObject::tr("Log Filters"));
    list_ = new QListWidget(window_);
    add_ = new QPushButton(QObject::tr("Add Filter"), window_);
    use_ = new QCheckBox(QObject::tr("Use filters"), window_);
    connect(add_, &QPushButton::clicked, this, [this] {
        addNewFilter();
        refresh();
    });
    connect(use_, &QCheckBox::toggled, this, [this](bool on) {
        setUsesFilters(on);
        refresh();
    });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(use_);
    buttons->addStretch(1);
    buttons->addWidget(add_);
    auto* layout = new QVBoxLayout(window_);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    window_->resize(360, 240);
}

// The window shows what the controller holds.
void EXLogFilterWindowController::refresh() {
    list_->clear();
    for (const QVariant& filter : filters()) list_->addItem(filter.toString());
    // Without the blocker, putting a ticked box back to usesFilters() would emit toggled and enter
    // refresh() again from within itself.
    const QSignalBlocker quiet(use_);
    use_->setChecked(usesFilters());
}

void EXLogFilterWindowController::showWindow() {
    if (!window_) load();
    refresh();
    window_->show();
    window_->raise();
    window_->activateWindow();
}
