/*
 * Creates the two shared configuration objects on first use and marks the four devices as not
 * chosen.
 */
#include "services/config.h"

#include "engine/devices.h"

PkConfig::PkConfig()
    : videoSourceId(PkXID::fromText(NONE_ID)),
      videoSinkId(PkXID::fromText(NONE_ID)),
      audioSourceId(PkXID::fromText(NONE_ID)),
      audioSinkId(PkXID::fromText(NONE_ID))
{
}

std::shared_ptr<PkConfig> PkConfig::instance()
{
    // make_shared cannot reach the private constructor, so the object is made with new.
    static const std::shared_ptr<PkConfig> single(new PkConfig());
    return single;
}

std::shared_ptr<PkInitConfig> PkInitConfig::instance()
{
    static const std::shared_ptr<PkInitConfig> single(new PkInitConfig());
    return single;
}
