// The document's effect list: creation from the library, insertion and removal with undo, names,
// order, selection and navigation.
#include "Sources/MCDocument.h"

#include <algorithm>

#include "Ostrel/EXNaming.h"
#include "Sources/MCComposition.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCInterface.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCRenderer.h"
#include "platform/FilterImage.h"
#include "platform/UndoManager.h"

namespace {
// Counts insertions, for the names of effects that come without one (main thread only).
int gCompositionNameCounter = 1;
}  // namespace

// Built on the first call and kept, so later calls return the same object. The document owns it
// through renderer_; callers must not delete the pointer.
MCRenderer* MCDocument::renderer() {
    if (!renderer_) {
        renderer_ = std::make_unique<MCRenderer>();
        renderer_->setDocument(this);
        // Its context is the parent of the document's other GL contexts.
        if (retimer_) retimer_->setParentContext(renderer_->context());
    }
    return renderer_.get();
}

// Asking for the context creates the renderer if there is none yet.
std::shared_ptr<plat::GLContext> MCDocument::effectsContext() { return renderer()->context(); }

// Clears only the effects' pointers back to this document. The list itself stays as it is, and no
// undo step or signal results.
void MCDocument::detachCompositions() {
    for (auto& c : compositions_) c->setDocument(nullptr);
}

void MCDocument::insertObjectInCompositionsAtIndex(const std::shared_ptr<MCComposition>& effect, int index) {
    if (!effect) return;
    // The counter advances for named effects too, so numbers can skip: if a named effect takes 3,
    // the next unnamed one becomes "Composition 4".
    int n = gCompositionNameCounter++;
    if (effect->name().isEmpty()) effect->setName(QString("Composition %1").arg(n));
    // Undo removes this very effect, wherever moves have put it since.
    std::weak_ptr<MCComposition> weak = effect;
    // The weak pointer keeps this undo step from holding the effect alive; if the effect is gone
    // by then, the step does nothing.
    registerUndo([this, weak] {
        if (auto e = weak.lock()) removeComposition(e);
    });
    // An undone removal passes the index the effect once had, which can lie past the end of a list
    // that is shorter now. Inserting beyond end() would be undefined, so such an index means
    // append.
    index = std::clamp(index, 0, int(compositions_.size()));
    compositions_.insert(compositions_.begin() + index, effect);
    // Selected indexes at or after the new one keep pointing at their effects.
    for (int& i : selectedCompositionIndexes_)
        if (i >= index) ++i;
    effect->setDocument(this);
    effect->updateInitialReferenceFrame();
    didChange();
    emit compositionsChanged();
    if (views_) views_->redrawContent();
}

// The inverse of insertion: each of the two registers the other as its undo. An index outside the
// list is ignored before anything is registered.
void MCDocument::removeObjectFromCompositionsAtIndex(int index) {
    if (index < 0 || index >= int(compositions_.size())) return;
    std::shared_ptr<MCComposition> effect = compositions_[size_t(index)];
    // Captured as a shared pointer, unlike in insertion: after the erase this step may be the
    // effect's last owner, and undo has to put the same object back.
    registerUndo([this, effect, index] { insertObjectInCompositionsAtIndex(effect, index); });
    effect->setDocument(nullptr);
    compositions_.erase(compositions_.begin() + index);
    std::vector<int> selection;
    // The removed index drops out and those above it move down by one: removing 1 from a selection
    // of {1, 3} leaves {2}.
    for (int i : selectedCompositionIndexes_)
        if (i != index) selection.push_back(i > index ? i - 1 : i);
    // Runs after the erase, so listeners to the selection signal already see the shortened list
    // that the new indexes refer to.
    if (selection != selectedCompositionIndexes_) setSelectedCompositionIndexes(selection);
    if (views_) views_->redrawContent();
    didChange();
    emit compositionsChanged();
}

// Finds the effect by identity at the time of the call, so earlier moves don't matter. An effect
// that isn't in the list is ignored.
void MCDocument::removeComposition(const std::shared_ptr<MCComposition>& effect) {
    auto it = std::find(compositions_.begin(), compositions_.end(), effect);
    if (it != compositions_.end()) removeObjectFromCompositionsAtIndex(int(it - compositions_.begin()));
}

// Returns null for a type the library doesn't know, before the document is touched. Otherwise the
// new effect goes to the end of the list and becomes the selection.
std::shared_ptr<MCComposition> MCDocument::createCompositionWithTypeName(const QString& typeName) {
    auto& library = MCCompositionLibrary::sharedCompositionLibrary();
    if (!library.hasCompositionTypeName(typeName)) return nullptr;
    auto effect = std::make_shared<MCComposition>();
    EXNameUtils::TakenNames taken(library.localizedCompositionName(typeName).toStdString());
    for (const auto& c : compositions_) taken.add(c->name());
    // The name is proposed with those of the present effects marked as taken, and set before
    // insertion, which would otherwise fill in a numbered one.
    effect->setName(QString::fromStdString(taken.proposal()));
    effect->setRendererWithName(typeName);
    insertObjectInCompositionsAtIndex(effect, int(compositions_.size()));
    selectLastComposition();
    return effect;
}

// The image is set once the effect is already in the list and selected. Null if the library has no
// "Image" type.
std::shared_ptr<MCComposition> MCDocument::createCompositionWithImage(const std::shared_ptr<plat::Image>& image) {
    auto effect = createCompositionWithTypeName("Image");
    if (effect) effect->setImage(image);
    return effect;
}

std::shared_ptr<MCComposition> MCDocument::createCompositionWithMovie(const QString& moviePath) {
    auto effect = createCompositionWithTypeName("Movie");
    if (effect) effect->setMovie(moviePath);
    return effect;
}

// The tag is a position in the library's entries, so whoever assigns tags must follow that order.
// Tags out of range do nothing.
void MCDocument::createComposition(int tag) {
    auto entries = MCCompositionLibrary::sharedCompositionLibrary().compositionEntries();
    if (tag >= 0 && tag < int(entries.size())) createCompositionWithTypeName(entries[size_t(tag)].name);
}

void MCDocument::removeSelectedComposition() {
    auto effect = selectedComposition();
    if (effect) removeComposition(effect);
}

void MCDocument::delete_() {
    if (mode_ == MCComposeMode) removeSelectedComposition();
}

// The target is a gap in the list before the move, from 0 to count, not a final index. With A B C,
// moving 0 to 2 erases A and inserts it at 1, giving B A C; moving 2 to 0 gives C A B.
void MCDocument::moveCompositionAtIndex(int from, int to) {
    int count = int(compositions_.size());
    if (from < 0 || from >= count || to < 0 || to > count) return;
    auto effect = compositions_[size_t(from)];
    auto reordered = compositions_;
    reordered.erase(reordered.begin() + from);
    reordered.insert(reordered.begin() + (from < to ? to - 1 : to), effect);
    // Indexes would point at other effects after the reordering, so the selection is emptied
    // before the new order takes effect.
    setSelectedCompositionIndexes({});
    compositions_ = std::move(reordered);
    emit compositionsChanged();
    if (views_) views_->redrawContent();
}

void MCDocument::sendCompositionForward() {
    if (selectedCompositionIndexes_.size() != 1) return;
    int i = selectedCompositionIndexes_.front();
    // The gap behind the next effect is i + 2; i + 1 would be the effect's own far side and change
    // nothing.
    if (i + 1 < int(compositions_.size())) moveCompositionAtIndex(i, i + 2);
}

void MCDocument::sendCompositionBackward() {
    if (selectedCompositionIndexes_.size() != 1) return;
    int i = selectedCompositionIndexes_.front();
    if (i > 0 && i < int(compositions_.size())) moveCompositionAtIndex(i, i - 1);
}

// Keeps the stored indexes sorted and free of duplicates: {3, 1, 3} becomes {1, 3}. Thanks to
// that, a plain comparison detects an unchanged selection and no signal is sent. The range isn't
// checked here.
void MCDocument::setSelectedCompositionIndexes(std::vector<int> indexes) {
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    if (indexes == selectedCompositionIndexes_) return;
    selectedCompositionIndexes_ = std::move(indexes);
    emit selectedCompositionIndexesChanged();
}

// Null unless exactly one index is selected and it lies within the list, so commands built on this
// do nothing for an empty or multiple selection.
std::shared_ptr<MCComposition> MCDocument::selectedComposition() const {
    if (selectedCompositionIndexes_.size() != 1) return nullptr;
    int i = selectedCompositionIndexes_.front();
    return i >= 0 && i < int(compositions_.size()) ? compositions_[size_t(i)] : nullptr;
}

bool MCDocument::selectionContainsComposition(const MCComposition* effect) const {
    auto selected = selectedComposition();
    return effect && selected.get() == effect;
}

// Null, or an effect that isn't in this document, clears the selection.
void MCDocument::selectComposition(const MCComposition* effect) {
    auto it = std::find_if(compositions_.begin(), compositions_.end(),
                           [effect](const auto& c) { return effect && c.get() == effect; });
    setSelectedCompositionIndexes(it == compositions_.end() ? std::vector<int>{}
                                                            : std::vector<int>{int(it - compositions_.begin())});
}

void MCDocument::selectFirstComposition() {
    if (compositions_.empty()) return;
    setSelectedCompositionIndexes({0});
    didChange();
}

void MCDocument::selectLastComposition() {
    if (compositions_.empty()) return;
    setSelectedCompositionIndexes({int(compositions_.size()) - 1});
    didChange();
}

void MCDocument::selectNextComposition() {
    int c = int(compositions_.size());
    if (c == 0) return;
    // With nothing selected, starting from the last index makes the step wrap round to the first
    // effect: for three effects, (2 + 1) % 3 is 0.
    int i = selectedCompositionIndexes_.empty() ? c - 1 : selectedCompositionIndexes_.front();
    setSelectedCompositionIndexes({(i + 1) % c});
}

void MCDocument::selectPreviousComposition() {
    int c = int(compositions_.size());
    if (c == 0) return;
    int i = selectedCompositionIndexes_.empty() ? 0 : selectedCompositionIndexes_.front();
    // Adding c keeps the left operand from going negative, where % would give a negative result:
    // from 0 with three effects, (0 + 3 - 1) % 3 is 2, the last.
    setSelectedCompositionIndexes({(i + c - 1) % c});
}

void MCDocument::resetCompositionPositioning() {
    auto effect = selectedComposition();
    if (!effect) return;
    effect->setTransX(0);
    effect->setTransY(0);
    effect->setRotation(0);
    effect->setScale(1.0);
}

plat::FilterImage MCDocument::composedImage(const plat::FilterImage& frame) {
    // Checked first so that an empty frame doesn't cause the renderer to be created.
    if (frame.isNull()) return plat::FilterImage::empty();
    return renderer()->renderToImageAtTime(inputTime(), frame);
}
