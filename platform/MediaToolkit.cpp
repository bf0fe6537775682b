#include "platform/MediaToolkit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace plat {

std::string mediaToolkitProblem() {
    std::string missing;
    auto note = [&missing](const char* what) {
        missing += missing.empty() ? "" : ", ";
        missing += what;
    };
    for (AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4, AV_CODEC_ID_AAC})
        if (!avcodec_find_decoder(id)) note((std::string("decoder ") + avcodec_get_name(id)).c_str());
    if (!avcodec_find_encoder_by_name("libx264")) note("encoder libx264");
    if (!avcodec_find_encoder_by_name("aac")) note("encoder aac");
    if (!av_guess_format("mov", nullptr, nullptr)) note("muxer mov");
    return missing.empty() ? std::string() : "FFmpeg lacks: " + missing;
}

}  // namespace plat
