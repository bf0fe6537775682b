/*
 * Flattens a list of elements into a vector of nodes and serves it to Qt views as a three-column
 * tree. Each model index carries its node's position in that vector as its internal id, so lookups
 * go through node() and then read the node's channel, group or element number. The vector is
 * rebuilt only inside a model reset, and earlier indexes mean nothing afterwards. Channel values,
 * names and swatches are not cached but read again on each data() call, while the tree's shape
 * stays as it was at the last reload().
 */
#include "Ostrel/Views/EXChannelOutlineModel.h"

#include "Ostrel/Views/EXChannelView.h"
#include "Ostrel/Views/EXDisplayText.h"

#include <QBrush>

EXChannelOutlineModel::EXChannelOutlineModel(QObject* parent) : QAbstractItemModel(parent) {}

void EXChannelOutlineModel::setChannelView(EXChannelView* view) { channelView_ = view; }

void EXChannelOutlineModel::setElements(std::vector<EXChannelElement> elements) {
    elements_ = std::move(elements);
    reload();
}

// Needed after groups or channels are added or removed, since the nodes are a snapshot of the
// arrays. The reset makes attached views drop their selection and expansion, which the caller has
// to restore.
void EXChannelOutlineModel::reload() {
    beginResetModel();
    build();
    endResetModel();
}

int EXChannelOutlineModel::addNode(Node node, std::vector<int>& siblings) {
    // The row is the sibling count before insertion, so it matches the position the id takes in
    // the list below.
    node.row = int(siblings.size());
    nodes_.push_back(std::move(node));
    const int id = int(nodes_.size()) - 1;
    siblings.push_back(id);
    // An id is returned rather than a reference because later push_backs may reallocate nodes_.
    return id;
}

void EXChannelOutlineModel::addElementContents(int element, int parentNode, std::vector<int>& siblings) {
    const EXChannelArrayPtr& array = elements_[size_t(element)].channelArray;
    // A sole element without an array gives an empty outline; among several, it keeps its own row
    // with no children.
    if (!array)
        return;
    for (const auto& g : array->channelGroups()) {
        const int gid = addNode({Kind::Group, element, g, nullptr, parentNode, 0, {}}, siblings);
        // Children are gathered in a local list and moved in at the end: a reference to the
        // group's own list would dangle once addNode() grows nodes_.
        std::vector<int> children;
        for (const auto& c : g->channels())
            addNode({Kind::Channel, element, nullptr, c, gid, 0, {}}, children);
        nodes_[size_t(gid)].children = std::move(children);
    }
    for (const auto& c : array->ungroupedChannels())
        addNode({Kind::Channel, element, nullptr, c, parentNode, 0, {}}, siblings);
}

// Example: one element with group G (channels a, b) and ungrouped c gives ids G=0, a=1, b=2, c=3.
// top_ is then {0, 3}, so c is at row 1 although its id is 3.
void EXChannelOutlineModel::build() {
    nodes_.clear();
    top_.clear();
    if (elements_.size() == 1) {
        addElementContents(0, -1, top_);
        return;
    }
    for (size_t e = 0; e < elements_.size(); ++e) {
        const int eid = addNode({Kind::Element, int(e), nullptr, nullptr, -1, 0, {}}, top_);
        std::vector<int> children;
        addElementContents(int(e), eid, children);
        nodes_[size_t(eid)].children = std::move(children);
    }
}

const EXChannelOutlineModel::Node* EXChannelOutlineModel::node(const QModelIndex& index) const {
    // The range check comes before the indexing because an index from before a reset may carry an
    // id beyond the present vector.
    if (!index.isValid() || index.model() != this || index.internalId() >= nodes_.size())
        return nullptr;
    return &nodes_[index.internalId()];
}

EXChannelOutlineModel::Kind EXChannelOutlineModel::kind(const QModelIndex& index) const {
    const Node* n = node(index);
    // An invalid index also reports Element, so check validity first where the difference matters.
    return n ? n->kind : Kind::Element;
}

EXChannelPtr EXChannelOutlineModel::channel(const QModelIndex& index) const {
    const Node* n = node(index);
    return n ? n->channel : nullptr;
}

EXChannelGroupPtr EXChannelOutlineModel::group(const QModelIndex& index) const {
    const Node* n = node(index);
    return n ? n->group : nullptr;
}

EXChannelArray* EXChannelOutlineModel::arrayHolding(const EXChannel* channel) const {
    for (const auto& e : elements_)
        if (e.channelArray)
            for (const auto& c : e.channelArray->channels())
                if (c.get() == channel)
                    return e.channelArray.get();
    return nullptr;
}

// Linear search in build order; the first match wins. Channel nodes exist only after a build, so a
// newly added channel is not found until reload().
QModelIndex EXChannelOutlineModel::indexOfChannel(const EXChannel* channel, int column) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].channel.get() == channel)
            return createIndex(nodes_[i].row, column, quintptr(i));
    return {};
}

QFont EXChannelOutlineModel::textFont(int index) {
    QFont f;  // the user font stands in for the named ones
    f.setPointSizeF(index == 2 ? 11 : 12);
    f.setBold(index <= 0);
    return f;
}

QColor EXChannelOutlineModel::textColor(int index) { return index == -1 ? QColor(128, 0, 128) : QColor(Qt::black); }

QModelIndex EXChannelOutlineModel::index(int row, int column, const QModelIndex& parent) const {
    const std::vector<int>* siblings = &top_;
    if (parent.isValid()) {
        const Node* p = node(parent);
        if (!p)
            return {};
        siblings = &p->children;
    }
    if (row < 0 || size_t(row) >= siblings->size() || column < 0 || column > 2)
        return {};
    return createIndex(row, column, quintptr((*siblings)[size_t(row)]));
}

QModelIndex EXChannelOutlineModel::parent(const QModelIndex& child) const {
    const Node* n = node(child);
    if (!n || n->parent < 0)
        return {};
    // Parents are reported in column 0, in line with rowCount(), which gives children to that
    // column only.
    return createIndex(nodes_[size_t(n->parent)].row, 0, quintptr(n->parent));
}

int EXChannelOutlineModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return int(top_.size());
    const Node* n = node(parent);
    return n && parent.column() == 0 ? int(n->children.size()) : 0;
}

int EXChannelOutlineModel::columnCount(const QModelIndex&) const { return 3; }

// Answers by kind rather than by count, so an empty group is still drawn as expandable even though
// rowCount() returns 0 for it.
bool EXChannelOutlineModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid())
        return !top_.empty();
    const Node* n = node(parent);
    return n && n->kind != Kind::Channel;  // everything but a channel is expandable
}

QVariant EXChannelOutlineModel::data(const QModelIndex& index, int role) const {
    const Node* n = node(index);
    if (!n)
        return {};
    // Maps the kind to the attribute index that textFont() and textColor() take.
    const int attributes = n->kind == Kind::Element ? -1 : n->kind == Kind::Group ? 0 : 1;
    switch (index.column()) {
    case ChannelsColumn:
        if (role == Qt::DisplayRole) {
            if (n->kind == Kind::Element)
                return ex_displayText(elements_[size_t(n->element)].name);
            return ex_displayText(n->kind == Kind::Group ? n->group->name() : n->channel->name());
        }
        if (role == Qt::FontRole)
            return textFont(attributes);
        if (role == Qt::ForegroundRole)
            return QBrush(textColor(attributes));
        break;
    case ViewColumn:
        if (role == Qt::DisplayRole || role == Qt::DecorationRole) {
            // The view is asked on each call, and the QPointer turns null if it is destroyed. The
            // model emits no signal when the set of secondary channels changes, so the row must be
            // refreshed from outside.
            if (n->channel && channelView_ && channelView_->isSecondaryChannel(n->channel.get()))
                return n->channel->channelColor();
            return {};
        }
        break;
    case ValuesColumn:
        if (!n->channel)
            break;
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return double(n->channel->value());
        if (role == Qt::FontRole)
            return textFont(2);
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        break;
    default: break;
    }
    // Reached through the breaks above from every column of an element row, so the shading spans
    // the full width.
    if (role == Qt::BackgroundRole && shadesElements_ && n->kind == Kind::Element)
        return QBrush(QColor::fromRgbF(0.8f, 0.8f, 0.9f, 1.0f));
    return {};
}

bool EXChannelOutlineModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const Node* n = node(index);
    // The same conditions under which flags() marks a cell editable; keep the two in step.
    if (!n || !n->channel || index.column() != ValuesColumn || role != Qt::EditRole || !editTime_)
        return false;
    bool ok = false;
    const float v = value.toFloat(&ok);
    if (!ok)
        return false;
    n->channel->setValue_forTime(v, *EXTime::timeWithSeconds(*editTime_));
    // Comes after the write so that the update works with the new key value; the column displays
    // value(), not the number typed.
    n->channel->updateForTime(*EXTime::timeWithSeconds(*editTime_));
    // The whole row is announced, not just the edited cell.
    emit dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(2));
    return true;
}

Qt::ItemFlags EXChannelOutlineModel::flags(const QModelIndex& index) const {
    const Node* n = node(index);
    if (!n)
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (n->channel && index.column() == ValuesColumn && editTime_)
        f |= Qt::ItemIsEditable;
    if (n->kind == Kind::Channel)
        f |= Qt::ItemNeverHasChildren;
    return f;
}

QVariant EXChannelOutlineModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ChannelsColumn: return tr("Channel");
    case ViewColumn: return QString();
    default: return tr("Value");
    }
}
