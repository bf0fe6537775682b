// A texture whose image is the frame of a movie at a settable time, so that a morph can use a
// movie as one of its images.  Frames are decoded by plat::Movie; the current frame is uploaded
// per context pool like any texture, at full size (a frame beyond the pool's texture limit is
// not uploaded, and logged).
//
// Times are taken in any time scale: they are rescaled to the movie's own scale and held
// between 0 and the movie's duration in 64 bits, so a time beyond the end shows the last frame
// and a negative one the first.
//
// Exceptions (EXException) carry the message as their name and an empty reason.
// Threads: one thread at a time, like every texture.
#pragma once

#include "morph/QMTexture.h"
#include "platform/PixelBuffer.h"

#include <memory>
#include <string>

namespace plat {
class Movie;
}

class QMMovieTexture : public QMTexture {
public:
    // Without a movie, logs "Movie is nil" and stays a texture without an image (frame rate
    // 25, size 0 x 0).
    explicit QMMovieTexture(const std::shared_ptr<plat::Movie>& movie);
    // Opens the file; a file that cannot be opened as a movie gives the texture without a movie.
    static std::shared_ptr<QMMovieTexture> movieTextureWithPath(const std::string& path);
    ~QMMovieTexture() override;

    // Only once: a texture that has a movie raises "setQTMovie should only be invoked on
    // freshly inited instances of GVMovieTexture".  Sets the timebase to the movie's frame
    // times, loads the movie and shows its first frame.
    void setQTMovie(const std::shared_ptr<plat::Movie>& movie);
    const std::shared_ptr<plat::Movie>& movie() const { return _movie; }

    // The same time again does nothing; another time decodes its frame and drops the uploaded
    // textures, so that the next load uploads the new frame.
    void setTime(EXTimeValue time) override;
    EXTimeValue time() const { return _time; }
    void loadInContext(plat::GLContext& context) override;
    // Uploads one frame (pixel format 32) for the context's pool; false when no texture name
    // could be made, the frame is larger than the pool's limit or the driver refuses it.
    bool addTextureProxyForPixelBuffer(const plat::PixelBufferRef& frame, plat::GLContext& context);

    bool isMovieTexture() const override { return true; }
    float frameRate() const override { return _rate; }
    int imageWidth() const override { return int(_movieSize[0]); }
    int imageHeight() const override { return int(_movieSize[1]); }
    std::string absoluteMoviePath() const;
    const plat::PixelBufferRef& currentImage() const { return _currentImage; }

    // --- steps of setQTMovie
    // Raises "Movie already loaded" when loaded and "Could not create visual context" when the
    // movie's picture size is unusable.
    void loadMovie();
    void unloadMovie();
    void createVisualContext();
    void updateCurrentImage();
    // Frames per second: frame count x time scale / duration; 25 without a movie or duration.
    void computeMovieRate();

    std::string archiveClassName() const override { return "QMMovieTexture"; }
    std::vector<std::string> archiveClassHierarchy() const override {
        return {"QMMovieTexture", "QMTexture", "NSObject"};
    }

private:
    std::shared_ptr<plat::Movie> _movie;
    int64_t _movieTimeScale = 0;
    int64_t _movieDuration = 0;
    bool _movieLoaded = false;
    bool _visualContext = false;
    EXTimeValue _time;
    float _rate = 25.0f;
    float _movieSize[2] = {0, 0};
    plat::PixelBufferRef _currentImage;
};
