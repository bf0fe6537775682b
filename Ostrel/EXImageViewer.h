// The debugging image viewer: one shared object that accepts images under names and exposes,
// for a window, the current image, its name and whether there is a previous or a next one.
// It keeps nothing: showImage() only checks its arguments and the clearing actions do nothing,
// so its lists stay empty and there is never a current image.
//
// Main thread only.
#pragma once

#include <QObject>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/FilterImage.h"
#include "platform/Image.h"

class EXImageViewer : public QObject {
    Q_OBJECT
    // currentImage, currentImageName and the two availabilities follow the index.
    Q_PROPERTY(int currentImageIndex READ currentImageIndex WRITE setCurrentImageIndex NOTIFY currentImageIndexChanged)
    Q_PROPERTY(bool previousImageAvailable READ previousImageAvailable NOTIFY currentImageIndexChanged)
    Q_PROPERTY(bool nextImageAvailable READ nextImageAvailable NOTIFY currentImageIndexChanged)

public:
    // The one viewer of the process, made on the first call and kept until the process ends.
    static EXImageViewer* sharedImageViewer();

    EXImageViewer() = default;

    // Throws EXException NSInvalidArgumentException (empty reason) for a null image or a
    // missing name; does nothing more.
    void showImage(const plat::ImageRef& image, const std::optional<std::string>& name);
    // Nothing for a nil image; otherwise an image of the extent's size holding it, to
    // showImage().
    void showCIImage(const plat::FilterImage& image, const std::optional<std::string>& name);

    // Null (and "") while the index is negative.
    plat::ImageRef currentImage() const;
    std::string currentImageName() const;
    int currentImageIndex() const { return currentImageIndex_; }
    // -1 or the index of an existing name.
    void setCurrentImageIndex(int index);
    bool previousImageAvailable() const { return currentImageIndex_ > 0; }
    bool nextImageAvailable() const { return currentImageIndex_ < int(names_.size()) - 1; }

    // Actions.
    void next();
    void previous();
    void clear() {}
    void clearAll() {}

signals:
    void currentImageIndexChanged();

private:
    std::vector<std::string> names_;
    std::map<std::string, plat::ImageRef> images_;
    int currentImageIndex_ = -1;
};

// The image in the shared debugging viewer under `name`.
void ex_showInImageViewerWithName(const plat::FilterImage& image, const std::optional<std::string>& name);
