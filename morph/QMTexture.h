// A bitmap image that becomes at most one rectangle texture per context pool, uploaded on
// demand the first time a context of the pool asks for it.  Each upload is described by a
// QMTextureProxy: its texture name, the uploaded size and where the image sits inside the
// texture (a one-texel transparent-white border surrounds it, so the first image texel is at
// texture coordinate (1, 1); rows run top-down).
//
// Uploaded texels are not premultiplied; they go to the driver as R,G,B,A bytes, the layout
// it stores without conversion (an alpha-first upload costs a 1080p frame some 40 ms on
// the software renderer).  An image larger than the pool's maximum texture size is scaled
// down by powers of 1.3 (up to 19 steps) until it fits.
//
// Every operation taking a context sends its GL calls through that context (made current for
// the call, the previous one restored).  A context must belong to a QMContextPool.
//
// Exceptions (EXException) carry the message as their name and an empty reason.
// Threads: one thread at a time, like the pools.
#pragma once

#include "Ostrel/EXSharedString.h"
#include "Ostrel/EXTimeValue.h"
#include "platform/Bitmap.h"
#include "platform/FilterImageGeometry.h"
#include "platform/KeyedArchive.h"
#include "platform/PixelBuffer.h"

#include <GL/gl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

class EXTimebase;
class QMContextPool;
namespace plat {
class GLContext;
}

class QMTextureProxy {
public:
    // Needs an update (YES) until an upload stores it.
    QMTextureProxy(GLuint textureId, const int32_t imageSize[2], const double ratio[2], const double offset[2]);

    GLuint textureId() const { return _glId; }
    void setNeedsUpdate(bool needsUpdate) { _needsUpdate = needsUpdate; }
    bool needsUpdate() const { return _needsUpdate; }
    // Width and height of the uploaded image, without the border.
    const int32_t* imageSize() const { return _imageSize; }
    // The texture-coordinate extent of the image (its size: rectangle textures address texels).
    const double* ratio() const { return _ratio; }
    // The texture coordinate of the image's first texel: (1, 1).
    const double* offset() const { return _offset; }

private:
    bool _needsUpdate = true;
    GLuint _glId = 0;
    int32_t _imageSize[2] = {0, 0};
    double _ratio[2] = {0, 0};
    double _offset[2] = {0, 0};
};

class QMTexture : public plat::Codable {
public:
    enum ResizeMode : int32_t { kStretch = 0, kFill = 1, kFit = 2 };

    // Resize mode fill, the zero timebase, no attachments, region of interest (0, 0, 1, 1)
    // switched off; then setImageRep with the rep when one is given.  Nothing is uploaded yet.
    QMTexture();
    explicit QMTexture(const plat::BitmapRef& rep);
    // Deletes the texture of every pool.
    ~QMTexture() override;
    QMTexture(const QMTexture&) = delete;
    QMTexture& operator=(const QMTexture&) = delete;

    // --- the image
    // False, changing nothing, for null.  A planar rep, one of other than 32 bits per pixel or
    // with a row length that is not a multiple of 16 raises "Bad NSBitmapImageRep format,
    // cannot init set QMTexture".  Otherwise keeps the rep (not copied), deletes the texture
    // of every pool and drops their proxies, so that the next load uploads the new image.
    bool setImageRep(const plat::BitmapRef& rep);
    // The same checks and result, but the textures of the pools stay, marked for update: the
    // next load writes the new image into the same texture when its size is unchanged (no new
    // texture storage for each frame of a movie), else uploads it anew.
    bool replaceImageRep(const plat::BitmapRef& rep);
    const plat::BitmapRef& imageRep() const { return _rep; }
    virtual int imageWidth() const;
    virtual int imageHeight() const;
    void getNativeImageSize(int32_t size[2]) const;
    double getNativeImageRatio() const;  // width / height
    // The image reduced to at most 128 pixels on its longer side, made on first request after
    // each change of the image.
    plat::BitmapRef previewImage();

    // --- uploads
    // Uploads the image for the context's pool unless the pool has a proxy that is up to date
    // (one marked for update takes the image in place when the sizes agree);
    // logs "QMTexture: Could not add texture proxy" when no reduced size fits.
    virtual void loadInContext(plat::GLContext& context);
    // The upload itself; true on success.  The texture is left without a proxy for the pool
    // (and no GL error is left behind) when no size fits or the driver refuses it.
    bool addTextureProxyForRep(const plat::BitmapRef& rep, plat::GLContext& context);
    void unloadFromContext(plat::GLContext& context);
    // Deletes the texture of every pool and forgets every proxy.
    void unloadFromAllPools();
    void removeAllProxies() { unloadFromAllPools(); }
    // Deletes the pool's texture through the pool's first context and forgets its proxy
    // (null pool or no proxy: nothing).  A pool without contexts raises "pool has no
    // associated context" unless the pool itself is going.
    void removeProxyforPool(QMContextPool* pool);
    void invalidateProxies();
    std::shared_ptr<QMTextureProxy> proxyForPool(const QMContextPool* pool) const;

    // --- texture of a context's pool
    // 0 when the pool has none.
    GLuint textureIDForContext(const plat::GLContext& context) const;
    // The following raise "GL context has no associated pool" when the context's pool has no
    // proxy (getImageSize and getRoiRect load first).
    GLuint getTextureID(const plat::GLContext& context) const;
    void getImageSize(int32_t size[2], plat::GLContext& context);
    void bindInContext(plat::GLContext& context);
    void setInterpolationToLinearForContext(plat::GLContext& context);
    void setInterpolationToNearestForContext(plat::GLContext& context);

    // Placement for a render area of renderSize (width, height):
    //   roiRect, textureRect: where the region of interest / the whole image land in render
    //     units (origin bottom left);
    //   roiTexCoords, textureTexCoords, renderTexCoords: texel rectangles of the region, of the
    //     whole image and of what covers the whole render area.
    // Without a context the texture rectangle is (1, 1, W, H) of the rep's pixel size.  A
    // resize mode other than 0, 1, 2 leaves roiRect untouched.  Null outputs are skipped.
    void getRoiRect(plat::Rect* roiRect, plat::Rect* roiTexCoords, plat::Rect* textureRect,
                    plat::Rect* textureTexCoords, plat::Rect* renderTexCoords, const float renderSize[2],
                    plat::GLContext* context);

    // --- settings
    int32_t resizeMode() const { return _resizeMode; }
    void setResizeMode(int32_t mode);
    // Called after each change of the resize mode.
    void setChangeDelegate(std::function<void()> didChange) { _changeDelegate = std::move(didChange); }
    // Normalised (x, y, width, height), origin bottom left.
    plat::Rect roi() const { return _roi; }
    void setRoi(const plat::Rect& roi) { _roi = roi; }
    bool useRoi() const { return _useRoi; }
    void setUseRoi(bool use) { _useRoi = use; }
    const std::string& filename() const { return *_filename; }
    void setFilename(const std::string& name) { _filename = ex_sharedString(name); }
    const std::string& resourceKey() const { return *_resourceKey; }
    void setResourceKey(const std::string& key) { _resourceKey = ex_sharedString(key); }
    // A nil value removes the key.
    void setAttachment(const plat::ArchiveValue& value, const std::string& key);
    plat::ArchiveValue attachmentForKey(const std::string& key) const;
    const std::shared_ptr<EXTimebase>& timebase() const { return _timebase; }
    void setTimebase(const std::shared_ptr<EXTimebase>& timebase) { _timebase = timebase; }

    // --- movie hooks (QMMovieTexture overrides them)
    virtual bool isMovieTexture() const { return false; }
    virtual float frameRate() const { return 1.0f; }
    virtual void setTime(EXTimeValue) {}

    // --- archive: "QMTexture_resourceKey", "GV_filename", "QMTexture_attachements",
    // "GV_resizeMode", "QMTexture_useRoi", "QMTexture_roi" (a "{{x, y}, {w, h}}" string).
    // The image is never archived.  A missing resize mode reads as fill.
    std::string archiveClassName() const override { return "QMTexture"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

protected:
    // The pool of the context, or null.
    static QMContextPool* poolOf(const plat::GLContext& context);
    // Uploads a bordered buffer of (w + 2) x (h + 2) alpha-first pixels for the context's
    // pool and stores the proxy; false (nothing stored, no GL error left) when the driver
    // refuses it.
    bool storeUpload(plat::GLContext& context, QMContextPool* pool, const uint8_t* bordered, int w, int h);
    // Writes a bordered buffer of the proxy's own size into the proxy's texture and marks it
    // up to date; false (no GL error left) when the driver refuses it.
    bool refreshUpload(plat::GLContext& context, QMTextureProxy& proxy, const uint8_t* bordered);
    // The calling thread's staging buffer for bordered uploads, at least `bytes` long
    // (contents undefined; kept from upload to upload).
    static uint8_t* uploadBuffer(size_t bytes);
    void setPreview(const plat::BitmapRef& preview) { _preview = preview; }

private:
    std::shared_ptr<QMTextureProxy> requireProxy(const plat::GLContext& context) const;

    std::function<void()> _changeDelegate;
    int32_t _resizeMode = kFill;
    plat::BitmapRef _rep;
    std::shared_ptr<EXTimebase> _timebase;
    std::map<EXSharedString, plat::ArchiveValue, EXSharedStringLess> _attachments;
    plat::Rect _roi{0, 0, 1, 1};
    bool _useRoi = false;
    std::map<QMContextPool*, std::shared_ptr<QMTextureProxy>> _textureProxies;
    // The archive's own strings when read from one (as are the attachments' keys).
    EXSharedString _filename = ex_emptySharedString(), _resourceKey = ex_emptySharedString();
    plat::BitmapRef _preview;
};

// Writes `rep` (32 bits per pixel: alpha first or last, premultiplied or not) into `bordered`
// as (w + 2) x (h + 2) pixels of bytes R,G,B,A not premultiplied, the image at row + 1,
// column + 1 and a frame of transparent white (255, 255, 255, 0) around it.  w and h are the
// rep's pixel size.
void qm_fill_bordered(const plat::Bitmap& rep, uint8_t* bordered);

// A bitmap over a frame's own pixels (pixel format 32: A,R,G,B, premultiplied), keeping the
// frame alive; no copy.  Null for a null frame or another pixel format.
plat::BitmapRef qm_bitmap_over_frame(const plat::PixelBufferRef& frame);
