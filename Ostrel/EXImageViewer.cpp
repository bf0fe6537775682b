/*
 * Navigates a list of named images by a single index. The index selects an entry of names_, which
 * in turn is the key into images_, and both getters check its range before using it. Moves go
 * through setCurrentImageIndex, so that the change signal is emitted.
 */
#include "Ostrel/EXImageViewer.h"

#include "Ostrel/EXImageHelpersFilter.h"
#include "platform/EXException.h"

EXImageViewer* EXImageViewer::sharedImageViewer() {
    static EXImageViewer* viewer = new EXImageViewer;
    return viewer;
}

void EXImageViewer::showImage(const plat::ImageRef& image, const std::optional<std::string>& name) {
    if (!image || !name) EXException::raise(NSInvalidArgumentException);
}

void EXImageViewer::showCIImage(const plat::FilterImage& image, const std::optional<std::string>& name) {
    // A nil image returns before the name is looked at, so a missing name does not raise here.
    if (!image) return;
    showImage(ex_getNSImage(image), name);
}

plat::ImageRef EXImageViewer::currentImage() const {
    if (currentImageIndex_ < 0 || currentImageIndex_ >= int(names_.size())) return nullptr;
    auto found = images_.find(names_[size_t(currentImageIndex_)]);
    return found == images_.end() ? nullptr : found->second;
}

std::string EXImageViewer::currentImageName() const {
    if (currentImageIndex_ < 0 || currentImageIndex_ >= int(names_.size())) return {};
    return names_[size_t(currentImageIndex_)];
}

void EXImageViewer::setCurrentImageIndex(int index) {
    // The index is stored unchecked, and the signal is emitted even when the value stays the same.
    currentImageIndex_ = index;
    emit currentImageIndexChanged();
}

void EXImageViewer::next() {
    if (nextImageAvailable()) setCurrentImageIndex(currentImageIndex_ + 1);
}

void EXImageViewer::previous() {
    if (currentImageIndex_ > 0) setCurrentImageIndex(currentImageIndex_ - 1);
}

void ex_showInImageViewerWithName(const plat::FilterImage& image, const std::optional<std::string>& name) {
    EXImageViewer::sharedImageViewer()->showCIImage(image, name);
}
