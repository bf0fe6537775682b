// MCComposition: one effect placed in a document: a renderer of a composition of the effect
// library, its parameter values, the anchors that tie it to probes, an optional time limit,
// and its frame (a square with a centre, a rotation and a size) that follows the probes and
// that the user moves, turns and scales with the frame's handles.  It also builds the overlay
// layers that show the frame in compose mode.
//
// Coordinates.  With (W, H) the document's source size, the pixel (x, y) (y up) has the
// normalised position ((x − W/2)/W × 2, (y − H/2)/W × 2): origin at the picture's centre, one
// unit half the picture's width.  The frame is the square [−1, 1]² of its own coordinates,
// carried by the frame transform F (the user's placement) into the tracked reference frame's
// coordinates and by R (the initial reference frame I moved by the probes' motion) into
// normalised coordinates.
//
// Parameters live in a dictionary by input key; any change of a key (also of keys added after
// set-up) posts MCCompositionContentDidChange.  They survive detaching from the document, so an
// effect whose deletion is undone comes back as it was.
//
// Archived under "MCComposition" with the keys of the document format ("EX_name",
// "MCComposition_enabled", ..., "MCComposition_tracksScale").  Parameter values are archived as
// numbers, booleans and strings; colours as "NSColor" objects ("NSRGB": the text "r g b a");
// pictures as "NSImage" objects ("EX_png": PNG bytes).
//
// Main thread only.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Sources/MCAffineTransform.h"
#include "Sources/MCAnchor.h"
#include "platform/KeyedArchive.h"
#include "platform/Layer.h"

#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <array>
#include <memory>
#include <vector>

class EXTimedBoolean;
class MCDocument;
class MCMovieProbe;
namespace plat {
class CompositionRenderer;
class Image;
}  // namespace plat

// The handles of an effect frame.
using MCFrameHandle = QString;
inline const MCFrameHandle MCFrameHandleCenter = "Center";
inline const MCFrameHandle MCFrameHandleNorth = "North";
inline const MCFrameHandle MCFrameHandleSouth = "South";
inline const MCFrameHandle MCFrameHandleWest = "West";
inline const MCFrameHandle MCFrameHandleEast = "East";
inline const MCFrameHandle MCFrameHandleNW = "NW";
inline const MCFrameHandle MCFrameHandleNE = "NE";
inline const MCFrameHandle MCFrameHandleSW = "SW";
inline const MCFrameHandle MCFrameHandleSE = "SE";

class MCComposition : public QObject,
                      public plat::Codable,
                      public MCAnchorOwner,
                      public std::enable_shared_from_this<MCComposition> {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(bool timeLimited READ timeLimited WRITE setTimeLimited NOTIFY timeLimitChanged)
    Q_PROPERTY(double startTime READ startTime WRITE setStartTime NOTIFY timeLimitChanged)
    Q_PROPERTY(double endTime READ endTime WRITE setEndTime NOTIFY timeLimitChanged)
    Q_PROPERTY(double transX READ transX WRITE setTransX NOTIFY frameTransformChanged)
    Q_PROPERTY(double transY READ transY WRITE setTransY NOTIFY frameTransformChanged)
    Q_PROPERTY(double rotation READ rotation WRITE setRotation NOTIFY frameTransformChanged)
    Q_PROPERTY(double scale READ scale WRITE setScale NOTIFY frameTransformChanged)
    Q_PROPERTY(bool tracksTranslation READ tracksTranslation WRITE setTracksTranslation NOTIFY trackingChanged)
    Q_PROPERTY(bool tracksRotation READ tracksRotation WRITE setTracksRotation NOTIFY trackingChanged)
    Q_PROPERTY(bool tracksScale READ tracksScale WRITE setTracksScale NOTIFY trackingChanged)

public:
    MCComposition();
    ~MCComposition() override;

    // --- class-wide values
    // The picture of new image effects: the application image "default_composition".
    static std::shared_ptr<plat::Image> defaultImage();
    // The movie of new movie effects: the application resource "quicktime.mov", or, when the
    // application has none, a short movie written once into the cache folder.
    static QString defaultMoviePath();
    // The parameter values every effect starts from (by input key).
    static const QVariantMap& defaultParameters();

    // --- identity
    QString name() const { return name_; }
    void setName(const QString& name);
    QString description() const { return "MCComposition, name=" + name_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    std::shared_ptr<plat::Image> image() const { return image_; }

    // --- the renderer
    void setRendererWithName(const QString& typeName) { rendererName_ = typeName; }
    QString rendererName() const { return rendererName_; }
    QString typeName() const { return rendererName_; }
    // A path of a composition file that older documents referenced directly; the type name
    // becomes the file's name.
    void setQuartzRendererPath(const QString& path);
    QString quartzRendererPath() const { return rendererPath_; }
    // The renderer while attached to a document (null when the composition does not work:
    // rendererError() says why).
    plat::CompositionRenderer* renderer() const { return renderer_.get(); }
    QString rendererError() const { return rendererError_; }

    // --- the document
    // Attaches to (or with null detaches from) a document: anchors, observation of the probes,
    // the renderer on the document's compositor context.
    void setDocument(MCDocument* document);
    MCDocument* document() const { return document_; }

    // --- parameters
    const QVariantMap& rendererParams() const { return rendererParams_; }
    void setRendererParams(const QVariantMap& params);
    QVariant rendererParam(const QString& key) const { return rendererParams_.value(key); }
    // Stores the value (an invalid value removes the key) and posts MCCompositionContentDidChange.
    void setRendererParam(const QString& key, const QVariant& value);
    // The picture of an image effect (parameter "Image").
    void setImage(const std::shared_ptr<plat::Image>& image);
    // The movie of a movie effect (parameter "movie_path").
    void setMovie(const QString& path);

    // --- time limit (seconds of input time, both ends inclusive)
    bool timeLimited() const { return timeLimited_; }
    // Switching on resets the limits to 0 and the movie's duration.
    void setTimeLimited(bool on);
    double startTime() const { return startTime_; }
    double endTime() const { return endTime_; }
    void setStartTime(double t);
    void setEndTime(double t);

    // --- anchors and activity
    const std::vector<MCAnchorPtr>& anchors() const { return anchors_; }
    void setAnchors(std::vector<MCAnchorPtr> anchors);
    void updateAnchorsFromProbes();
    void createDefaultAnchors();
    std::vector<std::shared_ptr<MCMovieProbe>> linkedProbes() const;
    std::shared_ptr<EXTimedBoolean> computeActiveZone() const;
    // Every enabled anchor's probe active at t (the enabled state and the time limit are not
    // looked at: those only keep the effect from drawing).
    bool activeAtTime(EXTimeValue t) const;
    // (x, y) pixel positions of the enabled anchors' probes at t.
    std::vector<QPointF> deriveActiveProbesForTime(EXTimeValue t) const;
    // Something the effect draws from changed (an anchor switched, a probe gone): posts
    // MCCompositionContentDidChange.
    void didChange() override { notifyContentChanged(); }

    // --- drawing: into the framebuffer bound on the compositor's context.  `inputFrame` is a
    // plat::FilterImage or a plat::CompositionTexture.
    void renderAtTime(EXTimeValue t, const QVariant& inputFrame);
    // Whether renderAtTime draws anything at t: enabled, inside its time limit, with a working
    // renderer.
    bool drawsAtTime(EXTimeValue t) const;

    // --- the frame
    void updateInitialReferenceFrame() override;
    void resetConnection() { updateInitialReferenceFrame(); }
    bool updateReferenceFrameForTime(EXTimeValue t);
    void updateTransfromMatrices();
    const MCAffineTransform& initialReferenceFrame() const { return initialFrame_; }
    const MCAffineTransform& trackedReferenceFrame() const { return trackedFrame_; }
    const MCAffineTransform& frameTransform() const { return frameTransform_; }
    bool needsInitialFrame() const { return needsInitialFrame_; }
    const std::array<double, 9>& normFromTracked() const { return normFromTracked_; }
    const std::array<double, 9>& trackedFromNorm() const { return trackedFromNorm_; }
    const std::array<double, 9>& normFromTrans() const { return normFromTrans_; }
    void setFrameTx(double tx, double ty, double r, double s);
    double transX() const { return frameTransform_.translation[0]; }
    double transY() const { return frameTransform_.translation[1]; }
    double rotation() const { return frameTransform_.rotation; }
    double scale() const { return frameTransform_.scale; }
    void setTransX(double v);
    void setTransY(double v);
    void setRotation(double v);
    void setScale(double v);
    bool tracksTranslation() const { return tracksTranslation_; }
    bool tracksRotation() const { return tracksRotation_; }
    bool tracksScale() const { return tracksScale_; }
    void setTracksTranslation(bool on);
    void setTracksRotation(bool on);
    void setTracksScale(bool on);
    // Drags a handle to p (normalised coordinates).
    void moveFrameHandle(const MCFrameHandle& handle, MCPoint p);
    static MCFrameHandle handleAtIndex(int index);
    void startManipulating();
    void stopManipulating();
    bool isManipulating() const { return isManipulating_; }
    MCPoint getNormCenter() const;
    void updateTransformedFrame() {}
    // The values the effect publishes for its frame: centre, side (normalised) and rotation
    // (radians) of the square.
    QPointF frameCenter() const;
    double frameSide() const;
    double frameAngle() const;
    // A normalised point from pixels of the source movie, and back.
    QPointF normalisedFromPixels(QPointF pixels) const;
    QPointF pixelsFromNormalised(QPointF normalised) const;

    // --- overlay layers (compose mode)
    plat::LayerRef overlayLayer();
    const std::vector<plat::LayerRef>& handleLayers() const { return handleLayers_; }
    void updateOverlayLayerAnimate(bool animate);
    // The handle under p (in the overlay's superlayer); false when none.
    bool pickWithPoint(QPointF p, MCFrameHandle* handle);
    // The canvas layer that shows the picture in source pixels (not owned).
    void setImageLayer(plat::Layer* layer) { imageLayer_ = layer; }
    plat::Layer* imageLayer() const { return imageLayer_; }

    // --- archive
    std::string archiveClassName() const override { return "MCComposition"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

signals:
    void nameChanged();
    void enabledChanged();
    void timeLimitChanged();
    void frameTransformChanged();
    void trackingChanged();
    void anchorsChanged();
    void rendererParamsChanged(const QString& key);

private:
    void setupRenderer();
    void cleanupRenderer();
    void prepareParametersForRenderer();
    void notifyTransformChanged();
    void notifyContentChanged();
    void registerUndo(std::function<void(MCComposition&)> action);
    QSizeF sourceSize() const;

    // --- main thread only
    MCDocument* document_ = nullptr;  // not owned
    QMetaObject::Connection probesConnection_;
    QString name_;
    bool enabled_ = true;
    std::shared_ptr<plat::Image> image_;
    std::unique_ptr<plat::CompositionRenderer> renderer_;
    QString rendererError_;
    QString rendererName_;
    QString rendererPath_;
    bool timeLimited_ = false;
    double startTime_ = 0, endTime_ = 0;
    bool tracksTranslation_ = true, tracksRotation_ = true, tracksScale_ = true;
    QVariantMap rendererParams_;
    std::vector<MCAnchorPtr> anchors_;

    MCAffineTransform initialFrame_{};
    bool needsInitialFrame_ = true;
    MCAffineTransform trackedFrame_{};
    MCAffineTransform frameTransform_{};
    std::array<double, 9> normFromTracked_{}, trackedFromNorm_{}, trackedFromTrans_{}, normFromTrans_{};
    bool isManipulating_ = false;
    MCAffineTransform savedFrameTransform_{};

    plat::LayerRef overlayLayer_;
    std::vector<plat::LayerRef> handleLayers_;
    plat::Layer* imageLayer_ = nullptr;
};

using MCCompositionPtr = std::shared_ptr<MCComposition>;
