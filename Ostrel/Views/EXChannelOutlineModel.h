// The outline of the channel editors: elements (objects with a name and a channel array), their
// channel groups and their channels, as a Qt item model.
//
// Tree: with exactly one element, the top level holds that element's groups (in order) and then
// its ungrouped channels; with any other number, the top level holds the elements, each holding
// its groups and then its ungrouped channels.  A group holds its channels.  Channels are leaves.
// Columns: "channels" (names), "view" (the colour swatch of channels that the curve editor shows
// behind its primary channel), "values" (each channel's current value).
//
// Main thread only.
#pragma once

#include "Ostrel/EXChannelArray.h"

#include <QAbstractItemModel>
#include <QFont>
#include <QPointer>

#include <optional>

#include <string>
#include <vector>

class EXChannelView;

// One object whose channels the editors show.
struct EXChannelElement {
    std::string name;
    EXChannelArrayPtr channelArray;
};

class EXChannelOutlineModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Column { ChannelsColumn = 0, ViewColumn = 1, ValuesColumn = 2 };
    enum class Kind { Element, Group, Channel };

    explicit EXChannelOutlineModel(QObject* parent = nullptr);

    // Rebuilds the tree (a reset of the model).
    void setElements(std::vector<EXChannelElement> elements);
    const std::vector<EXChannelElement>& elements() const { return elements_; }
    void reload();
    // The curve editor whose secondary channels the "view" column shows (not owned).
    void setChannelView(EXChannelView* view);
    // Values typed into the "values" column are written at this time (seconds); null disables
    // editing.
    void setEditTime(std::optional<float> seconds) { editTime_ = seconds; }
    // Element rows get a light background (the embedded outline).
    void setShadesElements(bool on) { shadesElements_ = on; }

    Kind kind(const QModelIndex& index) const;
    EXChannelPtr channel(const QModelIndex& index) const;
    EXChannelGroupPtr group(const QModelIndex& index) const;
    // The array holding the channel (searched in every element), or null.
    EXChannelArray* arrayHolding(const EXChannel* channel) const;
    QModelIndex indexOfChannel(const EXChannel* channel, int column = 0) const;

    // Text attributes by index: -1 element, 0 group, 1 channel, 2 value.
    static QFont textFont(int index);
    static QColor textColor(int index);

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;

private:
    struct Node {
        Kind kind;
        int element;
        EXChannelGroupPtr group;
        EXChannelPtr channel;
        int parent;  // -1: top level
        int row;
        std::vector<int> children;
    };
    void build();
    int addNode(Node node, std::vector<int>& siblings);
    void addElementContents(int element, int parentNode, std::vector<int>& siblings);
    const Node* node(const QModelIndex& index) const;

    // --- main thread only
    std::vector<EXChannelElement> elements_;
    std::vector<Node> nodes_;
    std::vector<int> top_;
    QPointer<EXChannelView> channelView_;
    std::optional<float> editTime_;
    bool shadesElements_ = false;
};
