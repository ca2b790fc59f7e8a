#pragma once
// The cloud's voice routes: speech to text and text to speech, each one request with the
// user's sign-in token.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace velarion::cloud {

// Each request (one recording, one sentence) gets this long, body included.
inline constexpr std::chrono::seconds kVoiceDeadline{30};

// The URL of a voice route under the cloud address: the part before the first "/v1/"
// (when it is not at the very start) followed by `route`, else the address without one
// trailing "/" followed by `route`.
std::string DeriveVoiceURL(const std::string& cloud_url, const std::string& route);

// Sends a base64 recording to the transcription route; the cloud's reply object.
Result<Json> TranscribeViaCloud(const ContextPtr& ctx, const std::string& audio_b64, const std::string& language,
                                const std::string& token, const std::string& cloud_url);
// Sends one sentence to the synthesis route; the cloud's reply object (base64 audio).
Result<Json> SynthesizeViaCloud(const ContextPtr& ctx, const std::string& sentence, int64_t index,
                                const std::string& voice_id, const std::string& token, const std::string& cloud_url);

}  // namespace velarion::cloud
